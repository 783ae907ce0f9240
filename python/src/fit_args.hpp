// Conversion of the fit parameters shared by ORV.fit and the
// step-by-step boosting driver: all of them bind the same parameter table up
// to `visualdb` (x and y at 0 and 1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "convert.hpp"
#include "orv/forest/params.hpp"

namespace orv_py {

// The parameters of ORV.fit in order; fit_arguments_of reads them by position.
inline constexpr std::size_t kFitParamCount = 25;
inline constexpr std::array<const char*, kFitParamCount> kFitParamNames = {
    "x",           "y",           "epochs",         "decay",           "n_trees",
    "n_iter",      "split_try",   "colsample_bytree", "alpha",         "complexity_penalty",
    "min_split_loss", "min_interval_samples", "refinement_strategy", "prior_sample_size", "update_clamp",
    "tilt_tau",    "tilt_rho",    "split_strategy", "top_k",           "must_fill_all_k",
    "similarity_threshold", "bagged", "seed",       "verbosity",       "visualdb",
};

// The parameters of ORV.fit followed by a caller's own (keyword-only) ones.
template <std::size_t N>
constexpr std::array<const char*, kFitParamCount + N> fit_params_then(const char* const (&extra)[N]) {
    std::array<const char*, kFitParamCount + N> names{};
    for (std::size_t i = 0; i < kFitParamCount; ++i) names[i] = kFitParamNames[i];
    for (std::size_t i = 0; i < N; ++i) names[kFitParamCount + i] = extra[i];
    return names;
}

// Parameters 2 (epochs) to 24 (visualdb), converted in order.
orv::forest::FitArguments fit_arguments_of(const BoundArgs& a);

// n_jobs at parameter i: a positive thread count, or 0 for None / omitted.
int n_jobs_of(const BoundArgs& a, std::size_t i);

// max_bins at parameter i: absent for None / omitted, else 2 to 65535.
std::optional<std::uint16_t> max_bins_of(const BoundArgs& a, std::size_t i);
// max_samples at parameter i: absent for None / omitted, else a row count of at least 1.
std::optional<std::uint64_t> max_samples_of(const BoundArgs& a, std::size_t i);

}  // namespace orv_py
