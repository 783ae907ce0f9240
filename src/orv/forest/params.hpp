// Hyperparameter record of a boosted fit, its builder, renderings and the
// mapping of the Python arguments of ORV.fit.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "orv/stage_predictor/params.hpp"

namespace orv::forest {

struct ORVBoostedParams {
    std::uint64_t epochs = 5;
    double decay = 1.0;
    stage_predictor::StagePredictorParams sp_params{};
    std::uint64_t seed = 42;
    std::string log_level = "info";
    std::optional<std::string> visualdb_path;
};

class ORVBoostedParamsBuilder {
public:
    static ORVBoostedParamsBuilder create() { return ORVBoostedParamsBuilder(); }  // "new"
    ORVBoostedParamsBuilder& log_level(std::string level);
    ORVBoostedParamsBuilder& visualdb_path(std::optional<std::string> path);
    ORVBoostedParams build() const { return params; }

    ORVBoostedParams params{};  // every other field is set directly
};

// Multi-line debug text ("{:#?}") and compact JSON text.
std::string debug_text(const ORVBoostedParams& p);
std::string to_json(const ORVBoostedParams& p);

// The converted arguments of the Python ORV.fit, in parameter order (x and y excluded).
struct FitArguments {
    std::uint64_t epochs = 0;
    double decay = 1.0;
    std::uint64_t n_trees = 10;
    std::uint64_t n_iter = 10;
    std::uint64_t split_try = 10;
    double colsample_bytree = 0.8;
    double alpha = 0.0;
    double complexity_penalty = 0.0;
    double min_split_loss = 0.0;
    std::uint64_t min_interval_samples = 1;
    std::string refinement_strategy = "l2";
    double prior_sample_size = 0.0;
    double update_clamp = std::numeric_limits<double>::infinity();
    double tilt_tau = 0.01;
    double tilt_rho = 0.0;
    std::string split_strategy = "random";
    std::uint64_t top_k = 10;
    bool must_fill_all_k = true;
    double similarity_threshold = 0.0;
    bool bagged = false;  // accepted and ignored
    std::uint64_t seed = 42;
    std::uint8_t verbosity = 1;
    std::optional<std::string> visualdb;
};

// verbosity -> log level name: 0 off, 1 info, 2 debug, 3 trace, 4.. info.
const char* verbosity_to_log_level(unsigned verbosity);

// Builds the record; throws ValueError for an unknown split strategy (checked
// first) or refinement strategy, with the exact messages.
ORVBoostedParams build_params(const FitArguments& args);

}  // namespace orv::forest
