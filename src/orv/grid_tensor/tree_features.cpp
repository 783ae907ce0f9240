/*
 * Turns a fraction into a random per-feature mask, then empties the admissible position lists of
 * the features the mask leaves out.
 */
#include "orv/grid_tensor/tree_features.hpp"

#include <algorithm>
#include <cmath>

namespace orv::grid_tensor {

std::vector<bool> draw_tree_features(random::ChaCha12Rng& rng, std::size_t p, double fraction) {
    std::vector<bool> keep(p, false);
    if (p == 0) return keep;
    const double wanted = std::round(fraction * static_cast<double>(p));
    // Comparing as doubles first keeps an oversized product out of the integer cast; with p = 10,
    // fraction 0.25 rounds 2.5 up to 3.
    const std::size_t k = wanted >= static_cast<double>(p) ? p : std::max<std::size_t>(1, static_cast<std::size_t>(std::max(wanted, 0.0)));
    // Returns before sampling, so keeping all features leaves rng unadvanced.
    if (k == p) {
        keep.assign(p, true);
        return keep;
    }
    for (std::size_t j : random::sample_distinct(rng, p, k)) keep[j] = true;
    return keep;
}

void keep_features(SplitStrategyState& split, const std::vector<bool>& keep) {
    for (std::size_t j = 0; j < split.allowed.size() && j < keep.size(); ++j) {
        if (keep[j]) continue;
        split.allowed[j].clear();
        // Cleared together with the list so count and positions agree.
        split.allowed_counts[j] = 0;
    }
}

void restrict_tree_features(const GridTensorParams& params, SplitStrategyState& split, random::ChaCha12Rng& rng) {
    if (!params.tree_feature_fraction) return;
    keep_features(split, draw_tree_features(rng, split.allowed.size(), *params.tree_feature_fraction));
}

}  // namespace orv::grid_tensor
