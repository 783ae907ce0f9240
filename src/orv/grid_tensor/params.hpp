// Hyperparameter records of one grid tensor fit.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orv::grid_tensor {

struct RandomSplit {
    std::uint64_t split_try = 10;
    double colsample_bytree = 1.0;
    std::uint64_t min_interval_samples = 1;
    double min_split_loss = 0.0;
    double complexity_penalty = 0.0;
    // Moves the best drawn position to the best one between the draws on
    // either side of it (search::refine_between_draws). Rendered only when true.
    bool refine_split = false;
    // At least one draw per this many admissible positions of a feature, so a
    // feature with many positions gets more than split_try draws; 0: split_try
    // draws. Rendered only when set.
    std::uint64_t positions_per_try = 0;
};

struct BestSplit {
    std::uint64_t min_interval_samples = 1;
    double min_split_loss = 0.0;
    double complexity_penalty = 0.0;
};

struct TopKSplits {
    std::uint64_t top_k = 10;
    bool must_fill_all_k = true;
    std::uint64_t min_interval_samples = 1;
    double min_split_loss = 0.0;
    double complexity_penalty = 0.0;
};

// Variant index = discriminant: RandomSplit 0, BestSplit 1, TopKSplits 2.
using SplitStrategyParams = std::variant<RandomSplit, BestSplit, TopKSplits>;

enum class RefinementKind : std::uint32_t { L2 = 0, Huber = 1 };

struct RefinementStrategyParams {
    RefinementKind kind = RefinementKind::L2;
    double alpha = 0.0;
    double tilt_tau = 0.01;
    double tilt_rho = 0.0;
    double prior_sample_size = 0.0;
    double update_clamp = std::numeric_limits<double>::infinity();
};

struct GridTensorParams {
    std::uint64_t n_iter = 25;
    SplitStrategyParams split_strategy_params = RandomSplit{};
    RefinementStrategyParams refinement_strategy_params{};
    std::optional<std::uint16_t> max_bins;
    // Share of the features one tree may split, in (0, 1]: each tree draws its
    // own max(1, round(share * p)) features before its first step (see
    // tree_features.hpp). Absent: every feature, and no draw. Rendered only
    // when present.
    std::optional<double> tree_feature_fraction;
    // NaN in x is a missing value with a cell of its own per feature (see
    // GridTensor::missing_backbone); off, NaN is refused where data enters.
    // Not rendered: it changes no fit of NaN-free data but the cells it adds.
    bool allow_missing = false;
    // With max_bins: the bins follow each feature's distinct values
    // (binned/edges.hpp) instead of dropping quantile edges inside ties.
    // Rendered only when true.
    bool bins_by_value = false;
    // Binned L2 trees: after a split, scatter only the rows of the two smaller
    // of (outside, left, right) and derive the third from the bin sums. Sums
    // round differently than adding each row's change. Rendered only when true.
    bool histogram_subtraction = false;
};

// Field accessors shared by the three split variants.
std::uint64_t min_interval_samples(const SplitStrategyParams& p);
double complexity_penalty(const SplitStrategyParams& p);

// Debug text ("{:#?}") of a record, indented as if it started at `indent` spaces,
// and the compact JSON text. First line has no leading indentation.
std::string debug_text(const GridTensorParams& p, int indent = 0);
std::string debug_text(const SplitStrategyParams& p, int indent = 0);
std::string debug_text(const RefinementStrategyParams& p, int indent = 0);
std::string to_json(const GridTensorParams& p);

}  // namespace orv::grid_tensor

// Building blocks of the record renderings, shared by the stage and boosted records.
namespace orv::params_text {

// Appends one "name: value," line, four spaces deeper than the record at `indent`.
void debug_field(std::string& out, int indent, std::string_view name, const std::string& value);
// Appends the record's closing brace at `indent`.
void debug_close(std::string& out, int indent);
// A present optional of a field indented `indent` spaces: "Some(", the value
// four spaces deeper followed by a comma, ")" at `indent`, over three lines.
std::string debug_some(const std::string& value, int indent);

// A compact JSON object assembled from already-rendered member values, so
// nested records can be spliced in as complete JSON texts.
class JsonObject {
public:
    JsonObject& add(std::string_view key, const std::string& value);
    std::string finish();

private:
    std::string text_ = "{";
};

}  // namespace orv::params_text
