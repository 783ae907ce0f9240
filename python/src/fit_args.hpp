// Conversion of the fit parameters shared by ORV.fit, ORV._fit and the
// step-by-step boosting driver: all of them bind the same parameter table up
// to `visualdb` (x and y at 0 and 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "convert.hpp"
#include "orv/forest/params.hpp"

namespace orv_py {

// Parameters 2 (epochs) to 24 (visualdb), converted in order.
orv::forest::FitArguments fit_arguments_of(const BoundArgs& a);

// n_jobs at parameter i: a positive thread count, or 0 for None / omitted.
int n_jobs_of(const BoundArgs& a, std::size_t i);

// max_bins at parameter i: absent for None / omitted, else 2 to 65535.
std::optional<std::uint16_t> max_bins_of(const BoundArgs& a, std::size_t i);

}  // namespace orv_py
