// Fitting state of one grid tensor fit and its precomputed statistics.
//
// Indexing: per-sample arrays by sample id; per-position caches by sorted
// position k in [0, n) of the feature; per-boundary caches by split index t;
// per-interval lists by interval index (splits + 1 entries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/grid_tensor/action.hpp"
#include "orv/grid_tensor/search.hpp"
#include "orv/grid_tensor/sums.hpp"
#include "orv/run_database/logging_state.hpp"

namespace orv::grid_tensor {

struct AffectedRange {
    std::size_t min_position = 0;
    std::size_t max_position = 0;
    std::size_t first_allowed = 0;
    std::size_t last_allowed = 0;
    std::size_t feature = 0;
};

// Data that depends only on x: computed once and shared read-only by every
// tree of a boosted fit. sorted_indices[j] lists sample ids by ascending x[., j]
// (ties keep ascending id); sample_ranks[j] is its inverse.
struct FeatureOrder {
    std::vector<std::vector<std::uint32_t>> sorted_indices;
    std::vector<std::vector<std::uint32_t>> sample_ranks;

    static std::shared_ptr<const FeatureOrder> compute(const MatrixView& x);
};

// For each of the ascending `splits` of column j of x, the number of rows whose
// value lies below it: a lower bound in the column's sorted order, so that a
// split's interval counts need no pass over the rows. Absent where only such a
// pass can answer: an order of other data, a NaN in the column (NaN sorts
// last), a NaN split or splits out of order.
std::optional<std::vector<std::size_t>> rows_below(const FeatureOrder& order, const MatrixView& x, std::size_t j,
                                                   const double* splits, std::size_t n_splits);

// The weight sum of each grid interval of each feature, the intervals given by
// their row counts along the feature's sorted order (a tensor's
// interval_counts): what the identification of a weighted fit weighs by.
std::vector<std::vector<double>> interval_masses(const FeatureOrder& order,
                                                 const std::vector<std::vector<std::uint64_t>>& counts,
                                                 const double* weight);

// What the split gains of one grid interval were last computed from: the
// prefix entry just before the interval at that time, and the mode. The
// interval's own prefix entries are kept as they were then (see PendingShift).
struct IntervalSnapshot {
    PrefixStats before;
    std::size_t applied = 0;  // shifts of the feature's log already folded into its entries
    bool single = false;
};

// A uniform change of every prefix entry from table index `from` on. Intervals
// after a refreshed region receive it later, when they are next refreshed, so
// that until then their entries still hold the values their gains came from.
// Each interval lies wholly before or after `from`: it is always a grid boundary.
struct PendingShift {
    std::size_t from = 0;
    PrefixStats shift;
};

// Constants of the closed-form update that a split gain needs.
struct GainParams {
    double alpha = 0.0, tilt_tau = 0.01, tilt_rho = 0.0;
};

// Layout of the split statistics (one table per feature: per position, or per
// bin for a binned feature):
//   prefix tables  entries of each interval as of its last refresh, plus the
//                  per-feature log of shifts not yet folded into later intervals;
//   gains          eager mode (strategies that rank every position): one gain
//                  per position, refreshed with its interval; lazy mode (random
//                  proposals): no per-position cache, a gain is evaluated from
//                  the interval's snapshot when a proposal examines it, which
//                  repeats the eager arithmetic on the same operands.
// The updates of a split are recomputed from the snapshot for the one position
// that is applied.
struct PrecomputedStatistics {
    std::vector<std::vector<PrefixStats>> prefix_stats;
    std::vector<double> w_pp, w_mm, w_pm, w_rp, w_rm;
    std::vector<std::vector<IntervalStats>> interval_stats;
    std::vector<std::vector<UpdatePair>> resplit_left_updates;
    std::vector<std::vector<UpdatePair>> resplit_right_updates;
    std::vector<std::vector<UpdatePair>> merge_updates;
    std::vector<std::vector<double>> split_error_reductions;  // eager mode only; empty lists in lazy mode
    std::vector<std::vector<IntervalSnapshot>> snapshots;     // per feature, per interval
    std::vector<std::vector<PendingShift>> pending;           // per feature, in order of the actions
    // Lazy mode: positions that can never be split (ties, binning masks, the
    // first and last position, and any whose first gain was not a number).
    std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> excluded;
    bool lazy_gains = false;
    GainParams gain_params;
    std::vector<std::uint32_t> change_slot;  // scratch of the statistics update, n entries
    std::vector<std::vector<double>> resplit_error_reductions;
    std::vector<std::vector<UpdatePair>> resplit_side_gains;
    std::vector<std::vector<double>> merge_error_reductions;
    std::shared_ptr<const FeatureOrder> order;  // sorted_indices / sample_ranks; null until initialised
    std::vector<std::vector<std::size_t>> bin_edges;
    std::vector<std::vector<PrefixStats>> bin_prefix_stats;
    bool initialized = false;

    static PrecomputedStatistics create(std::size_t n_samples, std::size_t n_features);  // "new"

    const std::vector<std::uint32_t>& sorted_indices(std::size_t j) const { return order->sorted_indices[j]; }
    const std::vector<std::uint32_t>& sample_ranks(std::size_t j) const { return order->sample_ranks[j]; }
};

struct FittingState {
    std::optional<run_database::LoggingState> logging_state;
    SplitStrategyState split_state;
    std::vector<std::vector<double>> backbone_values;
    std::vector<std::vector<double>> tilt_values;
    std::vector<std::vector<std::size_t>> split_positions;
    PrecomputedStatistics stats;
    std::vector<double> f_plus;
    std::vector<double> f_minus;
    std::vector<double> prediction;
    std::vector<double> working_residuals;
    std::vector<double> y_hat;
    std::vector<double> residuals;
    MatrixView x;
    VectorView y;
    // One weight per row, multiplied into every per-sample term and error;
    // null for an unweighted fit. Owned by the caller of the fit.
    const double* sample_weight = nullptr;
    // What the row-count rules (search::RowCounts) count a row as: its
    // sample weight, or one row each when null. Usually sample_weight; a
    // Newton step weighs rows by hessians yet still counts its rows.
    const double* count_weight = nullptr;
    double scaling = 1.0;
    double lambda_plus = 1e-10;
    double lambda_minus = 1e-10;
    double error = 0.0;
    std::size_t n_samples = 0;
    std::size_t n_features = 0;
    std::size_t active_splits = 0;
    std::size_t split_count = 0;
    std::size_t resplit_count = 0;
    std::size_t merge_count = 0;
    std::size_t consecutive_resplits = 0;
    std::size_t iteration = 0;
    bool terminated = false;
    // A fit with missing cells: per feature its rows with NaN, which sit at the
    // end of its sorted order behind a boundary no action removes (the last
    // split position when 0 < m < n). Empty: a fit without missing cells.
    std::vector<std::uint64_t> missing_rows;

    // `order`, when given, must have been computed from this x; otherwise the
    // refinement initialisation computes it.
    static FittingState create(const MatrixView& x, const VectorView& y,
                               std::shared_ptr<const FeatureOrder> order = nullptr,
                               const double* sample_weight = nullptr,
                               std::optional<const double*> count_weight = std::nullopt);  // "new"

    std::vector<AffectedRange> get_affected_ranges(std::size_t feature, std::size_t lo, std::size_t hi) const;

    static std::pair<std::size_t, std::size_t> compute_allowed_interval_index_range(
        const std::vector<std::vector<Interval>>& allowed, std::size_t feature, std::size_t a, std::size_t b);

    // x value of the sample at sorted position k of feature j.
    double sorted_value(std::size_t j, std::size_t k) const { return x(stats.sorted_indices(j)[k], j); }
};

// Single-component mode: lambda_minus <= 1e-10 and every |tilt| < 1e-10.
bool is_single_component(const FittingState& state);

}  // namespace orv::grid_tensor
