#include "orv/grid_tensor/identification.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "orv/common/errors.hpp"

namespace orv::grid_tensor::identification {

namespace {

constexpr double kFloor = 1e-12;

template <class Count>
double total_count(const std::vector<Count>& counts) {
    // Summed as doubles: exact far beyond any sample count, and no wrap-around.
    double c = 0.0;
    for (Count v : counts) c += static_cast<double>(v);
    return c;
}

template <class Count>
void identify(std::vector<std::vector<double>>& backbone, std::vector<std::vector<double>>& tilt,
              const std::vector<std::vector<Count>>& counts, double& lambda_plus, double& lambda_minus) {
    // Checked before anything changes, so a bad call leaves the model untouched.
    if (counts.size() < backbone.size()) throw_index_error("identification counts", backbone.size() - 1, counts.size());
    if (counts.size() < tilt.size()) throw_index_error("identification counts", tilt.size() - 1, counts.size());

    // Backbone scale: count-weighted RMS 1 per feature, the scale moved into both lambdas.
    for (std::size_t i = 0; i < backbone.size(); ++i) {
        const auto& c = counts[i];
        auto& b = backbone[i];
        if (c.empty() || b.empty()) continue;
        const double total = total_count(c);
        if (total == 0.0) continue;
        const std::size_t len = std::min(c.size(), b.size());
        double energy = 0.0;
        for (std::size_t k = 0; k < len; ++k) energy += static_cast<double>(c[k]) * b[k] * b[k];
        if (energy <= kFloor) continue;
        const double s = std::fmax(std::sqrt(energy / total), kFloor);
        for (double& v : b) v /= s;
        lambda_plus *= s;
        lambda_minus *= s;
    }

    // Tilt location: count-weighted mean 0 per feature; the shifts cancel through e^{+-T}.
    double shift = 0.0;
    for (std::size_t i = 0; i < tilt.size(); ++i) {
        const auto& c = counts[i];
        auto& d = tilt[i];
        if (c.empty() || d.empty()) continue;
        const double total = total_count(c);
        if (total == 0.0) continue;
        const std::size_t len = std::min(c.size(), d.size());
        double weighted = 0.0;
        for (std::size_t k = 0; k < len; ++k) weighted += static_cast<double>(c[k]) * d[k];
        const double m = weighted / total;
        for (double& v : d) v -= m;
        shift += m;
    }

    // fmax: a NaN product falls to the floor instead of propagating.
    lambda_plus = std::fmax(std::exp(shift) * lambda_plus, kFloor);
    lambda_minus = std::fmax(std::exp(-shift) * lambda_minus, kFloor);
}

}  // namespace

void l2_identify(std::vector<std::vector<double>>& backbone, std::vector<std::vector<double>>& tilt,
                 const std::vector<std::vector<std::uint64_t>>& counts, double& lambda_plus, double& lambda_minus) {
    identify(backbone, tilt, counts, lambda_plus, lambda_minus);
}

void l2_identify(std::vector<std::vector<double>>& backbone, std::vector<std::vector<double>>& tilt,
                 const std::vector<std::vector<double>>& masses, double& lambda_plus, double& lambda_minus) {
    identify(backbone, tilt, masses, lambda_plus, lambda_minus);
}

}  // namespace orv::grid_tensor::identification
