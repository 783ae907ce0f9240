// The run database's event records, carried from the fitting threads to the
// fit's EvoLogger. Plain values only: the floors above turn their own types
// into these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orv::run_database {

enum class SplitAction { Split, Resplit, Merge };
const char* split_action_text(SplitAction a);  // "split", "resplit", "merge"

struct Update {
    std::uint32_t sample_id = 0;
    float residual = 0.0f;
    std::optional<float> y_hat;
};

struct SplitEvent {
    SplitAction action = SplitAction::Split;
    std::uint64_t iter_no = 0;
    std::uint64_t col = 0;
    std::uint64_t left_interval_idx = 0;
    std::optional<double> split_value;
    std::optional<double> update_a;
    std::optional<double> update_b;
    std::optional<std::uint64_t> left_count;
    std::optional<std::uint64_t> right_count;
    std::optional<double> gain;
    std::optional<double> err_before;
    std::optional<double> err_after;
    std::uint64_t n_cells_after = 0;
    std::vector<Update> updates;
};

using Bytes = std::vector<std::uint8_t>;

struct ComponentStateSnapshot {
    std::uint64_t iter_no = 0;
    std::uint64_t col = 0;
    std::uint64_t intervals_count = 0;
    Bytes data;
    std::optional<Bytes> backbone_data;
    std::optional<Bytes> tilt_data;
    std::optional<double> lambda_plus;
    std::optional<double> lambda_minus;
    // A fit with missing cells: the feature's missing cell, which the
    // intervals above leave out: its training rows and its backbone and tilt
    // (unset while it has no value yet: no row was missing). Unset otherwise.
    std::optional<std::uint64_t> missing_count;
    std::optional<double> missing_backbone;
    std::optional<double> missing_tilt;
};

struct ComponentStats {
    double min_val = 0, max_val = 0, mean_val = 0, std_val = 0;
    double p25 = 0, p50 = 0, p75 = 0, p95 = 0, p99 = 0;
    std::uint64_t n_samples = 0;
};

struct CombinedGridSnapshot {
    std::optional<double> energy;
    std::optional<double> scaling;
    std::optional<double> scaling_plus;
    std::optional<double> scaling_minus;
    std::string grid_json;
    std::optional<std::vector<double>> f_plus;
    std::optional<std::vector<double>> f_minus;
    std::uint64_t epoch = 0;
};

// LoggingMessage variants, in discriminant order.
struct SplitMsg { SplitEvent event; std::uint64_t epoch; std::uint64_t tree_id; };
struct ComponentStateMsg { ComponentStateSnapshot snapshot; std::uint64_t epoch; std::uint64_t tree_id; };
struct GridErrorCombinedMsg { std::uint64_t epoch; double err; bool is_test; };
struct GridErrorFittedMsg { std::uint64_t epoch; std::uint64_t tree_id; double err; bool is_test; };
struct FComponentStatsMsg { ComponentStats plus; ComponentStats minus; std::uint64_t epoch; std::uint64_t tree_id; std::uint64_t iter_no; };
struct CombinationChoiceMsg {
    std::uint64_t epoch;
    std::string method;
    std::optional<std::uint64_t> best_index;
    std::vector<std::pair<std::uint64_t, double>> candidates;
};
struct CombinedGridMsg { CombinedGridSnapshot snapshot; };
struct EpochScalingMsg { std::uint64_t epoch; double scaling; std::uint64_t optimization_epoch; };

using LoggingMessage = std::variant<SplitMsg, ComponentStateMsg, GridErrorCombinedMsg, GridErrorFittedMsg,
                                    FComponentStatsMsg, CombinationChoiceMsg, CombinedGridMsg, EpochScalingMsg>;

// Little-endian binary64 encodings, 8 bytes per value, in order.
Bytes float_bytes(const std::vector<double>& values);

}  // namespace orv::run_database
