// Hyperparameter record of a boosted fit, its builder, renderings and the
// mapping of the Python arguments of ORV.fit.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "orv/forest/fit_param_table.hpp"
#include "orv/stage_predictor/params.hpp"

namespace orv::forest {

struct ORVBoostedParams {
    std::uint64_t epochs = 5;
    double decay = 1.0;
    stage_predictor::StagePredictorParams sp_params{};
    std::uint64_t seed = 42;
    std::string log_level = "info";
    std::optional<std::string> visualdb_path;
    // Fits the stages' weights on this many rows when n is larger (see
    // SampledProjection); absent: the exact projection on all rows.
    std::optional<std::uint64_t> projection_rows;
    // The Newton fits' ridge on the stage weights (see project_loss); not
    // recorded with the hyperparameters.
    double newton_ridge = 1e-3;
    // How each epoch's Newton projection stops (see project_loss) and how
    // often it moves every stage's weights: epochs e with (e + 1) a multiple
    // of newton_full_every re-fit all of them, the others only the constant
    // and the newest stage's. Not recorded with the hyperparameters.
    double newton_tolerance = 1e-9;
    std::size_t newton_max_steps = 50;
    std::size_t newton_full_every = 1;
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

// The converted arguments of the Python ORV.fit, one field per row of
// fit_params.def, in its order, with its defaults (epochs has none in Python).
#define ORV_FIT_PARAM(name, kind, cxx_default, py_default, check, reads, est, est_default, doc, note) \
    KindType<ParamKind::kind>::type name = cxx_default;
#define ORV_FIT_OPTION(name, kind, py_default, doc)
struct FitArguments {
#include "orv/forest/fit_params.def"
};
#undef ORV_FIT_PARAM
#undef ORV_FIT_OPTION

// verbosity -> log level name: 0 off, 1 info, 2 debug, 3 trace, 4.. info.
const char* verbosity_to_log_level(unsigned verbosity);

// Builds the record; throws ValueError for an unknown split strategy (checked
// first) or refinement strategy, with the exact messages, then for the first
// value, in table order, outside its row's range ("alpha must be a number >= 0,
// got -1.0"). A value the chosen split variant drops is not checked.
ORVBoostedParams build_params(const FitArguments& args);

// The check of one row on its own (GridTensor.fit checks its parameters so).
void check_fit_param(const char* name, double value);

}  // namespace orv::forest
