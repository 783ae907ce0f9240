#pragma once

#include <cstdint>
#include <vector>

namespace orv::grid_tensor::identification {

// Backbone to count-weighted RMS 1, tilt to count-weighted mean 0 per feature,
// the removed factors moved into the lambdas (floored at 1e-12). In place.
void l2_identify(std::vector<std::vector<double>>& backbone, std::vector<std::vector<double>>& tilt,
                 const std::vector<std::vector<std::uint64_t>>& counts, double& lambda_plus, double& lambda_minus);
// The same with each interval's mass (its rows' weight sum) in place of its
// count; masses equal to the counts give the same result.
void l2_identify(std::vector<std::vector<double>>& backbone, std::vector<std::vector<double>>& tilt,
                 const std::vector<std::vector<double>>& masses, double& lambda_plus, double& lambda_minus);

}  // namespace orv::grid_tensor::identification
