// Conversion of the fit parameters shared by ORV.fit and the step-by-step
// boosting driver. Names, order and defaults come from the parameter table
// (orv/forest/fit_params.def); arguments are read by name.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "convert.hpp"
#include "orv/forest/fit_param_table.hpp"
#include "orv/forest/orv.hpp"
#include "orv/forest/params.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv_py {

// x, y, then every hyperparameter of the table in order.
inline constexpr std::size_t kFitParamCount = 2 + std::size(orv::forest::kFitParamTable);
inline constexpr std::size_t kFitOptionCount = std::size(orv::forest::kFitOptionTable);

// The names of ORV.fit's parameters, followed by those of the keyword-only
// options in `options` (each a name of the table's option rows).
template <std::size_t N>
constexpr std::array<const char*, kFitParamCount + N> fit_params_then(const std::array<const char*, N>& options) {
    std::array<const char*, kFitParamCount + N> names{};
    names[0] = "x";
    names[1] = "y";
    for (std::size_t i = 0; i + 2 < kFitParamCount; ++i) names[i + 2] = orv::forest::kFitParamTable[i].name;
    for (std::size_t i = 0; i < N; ++i) names[kFitParamCount + i] = options[i];
    return names;
}


// The keyword-only options, converted and checked (None or omitted: absent).
struct FitOptions {
    PyObject* after_epoch = nullptr;  // borrowed from the call's arguments
    int n_jobs = 0;                    // 0: the calling thread's setting
    std::optional<std::uint16_t> max_bins;
    bool bins_by_value = false;
    bool refine_split = false;
    std::optional<std::uint64_t> positions_per_try;
    bool histogram_subtraction = false;
    std::optional<std::uint64_t> max_samples;
    std::optional<std::uint64_t> projection_rows;
    std::optional<double> tree_feature_fraction;
    bool finite_x = false;  // refuse infinite x values too (NaN always is)
    bool allow_missing = false;  // NaN in x is a missing value
    std::string loss = "squared_error";
    double quantile = 0.5;
    double newton_ridge = 1e-3;
    double newton_tolerance = 1e-9;
    std::optional<std::uint64_t> newton_max_steps;
    std::optional<std::uint64_t> newton_full_every;
    std::optional<std::uint64_t> n_classes;  // with loss="softmax"
    // eval_set's arrays, converted (not yet made contiguous), and init_model,
    // copied: the fit may outlive neither argument's object.
    std::optional<MatrixArg> eval_x;
    std::optional<VectorArg> eval_y;
    std::optional<VectorArg> eval_weight;
    std::optional<orv::forest::ORV> init_model;
    std::optional<std::vector<orv::forest::ORV>> init_models;  // init_model given as a list (softmax)
    std::optional<VectorArg> sample_weight;  // checked with x and y (check_training_data)
    // The weights' view for check_training_data, null when there are none.
    const orv::VectorView* sample_weight_view() const { return sample_weight ? &sample_weight->view : nullptr; }
};

// The quantile a model of these options records: only "quantile" reads it,
// every other loss records the default 0.5.
double recorded_quantile(const FitOptions& o);

// ValueError when init_model was fitted with another loss (or quantile) than
// the options': raw scores of another loss live on another scale. A list of
// class models is for loss="softmax" only: a ValueError here.
void check_init_model_loss(const FitOptions& o);

// The hyperparameters of the call, every one read by its name.
orv::forest::FitArguments fit_arguments_of(const BoundArgs& a);

// The options the signature of `a` lists; the others stay absent.
// `orv_type`: the module's ORV class, which init_model must be an instance of.
FitOptions fit_options_of(const BoundArgs& a, PyObject* orv_type);

// Adds options that reach the record (max_bins, bins_by_value, max_samples, projection_rows,
// tree_feature_fraction).
void apply_options(const FitOptions& o, orv::forest::ORVBoostedParams& params);

// n_jobs at parameter i: a positive thread count, or 0 for None / omitted.
int n_jobs_of(const BoundArgs& a, std::size_t i);

// The text signature's parameter list ("x, y, epochs, decay=1.0, ...") and,
// with options, ", *, name=None, ..." after it.
const char* fit_signature_text();
std::string fit_signature_with(std::initializer_list<const char*> options);

// The "Parameters" section of a numpydoc docstring for every hyperparameter
// (x and y excluded), and the same for the named options.
std::string fit_parameter_docs();
std::string fit_option_docs(std::initializer_list<const char*> options);

// The table as Python data, the module's `_FIT_PARAMETERS`: a tuple of dicts,
// one per hyperparameter and keyword-only option, in order.
Ref fit_parameter_table();

}  // namespace orv_py
