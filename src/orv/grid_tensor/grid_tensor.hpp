// The grid tensor record: a two-tensor product model on a per-feature grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"

namespace orv::grid_tensor {

using Bounds = std::pair<double, double>;  // (lower, upper): [lower, upper)

struct GridTensor {
    std::vector<std::vector<double>> splits;
    std::vector<std::vector<std::uint64_t>> interval_counts;
    std::vector<std::vector<Bounds>> intervals;
    double scaling = 1.0;
    std::vector<std::vector<double>> backbone_values;
    std::vector<std::vector<double>> tilt_values;
    double lambda_plus = 0.0;
    double lambda_minus = 0.0;
    // Per feature, the cell of a missing value (NaN): its training rows and its
    // backbone and tilt. Either empty (a tensor without missing cells, whose
    // NaN falls in interval 0) or one entry per feature. A fit that allows
    // missing values gives every feature one; a feature without missing rows
    // in training gets the values of its best-supported interval (the most
    // training rows, the lowest index among ties) and count 0, so an unseen
    // NaN is predicted like the typical row of that feature.
    std::vector<std::uint64_t> missing_counts;
    std::vector<double> missing_backbone;
    std::vector<double> missing_tilt;

    std::size_t n_features() const { return splits.size(); }
    bool has_missing_cells() const { return !missing_backbone.empty(); }

    // f+ - f- per row. Throws InternalError when x has more columns than the
    // tensor has features or when the record's lengths contradict each other.
    std::vector<double> predict(const MatrixView& x) const;

    // b * cosh(d) per interval (over the shorter lists).
    std::vector<std::vector<double>> get_mean_factor() const;

    bool operator==(const GridTensor&) const = default;
};

struct FitResult {
    std::vector<double> residuals;
    std::vector<double> y_hat;
    double error = 0.0;
    // Boosted fits with a run database: why its final flush failed, if it did.
    // The fit itself succeeded; the caller decides how to tell the user.
    std::optional<std::string> flush_error;
};

// Number of split values <= v (NaN -> 0): the interval of v.
std::size_t interval_index(const std::vector<double>& splits, double v);

// The training rows whose value of feature j is NaN: the last ones of its
// sorted order (NaN sorts after every number).
std::size_t trailing_missing(const MatrixView& x, const std::vector<std::uint32_t>& sorted, std::size_t j);

// Per feature j, backbone/tilt/count lists of the intervals of a grid whose
// last `missing_rows[j]` sorted positions (when 0 < m < their total) formed an
// interval of their own, kept apart from the splits: gives every feature a
// trailing missing entry (for m = 0 a copy of the best-supported interval with
// count 0; for every row missing, a copy of interval 0 holding all rows), so
// identification treats the missing cell as one more interval.
void append_missing_entries(std::vector<std::vector<double>>& backbone, std::vector<std::vector<double>>& tilt,
                            std::vector<std::vector<std::uint64_t>>& counts,
                            const std::vector<std::uint64_t>& missing_rows);

// Moves the trailing entry of every feature's backbone, tilt and count lists
// into the tensor's missing cells (the inverse of the folding above, or of a
// combination that carried the cells as last intervals).
void detach_missing_entries(GridTensor& t);
// Appends each feature's missing cell to its value lists (and `counts`, when
// given) as a last interval; the tensor's missing cells are cleared.
void attach_missing_entries(GridTensor& t, std::vector<std::vector<std::uint64_t>>* counts);

// Intervals (-inf, s0), (s0, s1), ..., (s_last, +inf) for ascending splits.
std::vector<Bounds> intervals_from_splits(const std::vector<double>& splits);

}  // namespace orv::grid_tensor
