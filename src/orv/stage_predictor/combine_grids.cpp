#include "orv/stage_predictor/combine_grids.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"
#include "orv/logging/simple.hpp"

namespace orv::stage_predictor::combine_grids {

using grid_tensor::Bounds;
using grid_tensor::GridTensor;

namespace {

constexpr const char* kTarget = "orv::stage_predictor::combine_grids";
// Split values closer than this are one boundary on the union grid.
constexpr double kDuplicateTolerance = 1e-12;

// Every tensor must carry at least `p` features in each per-feature list, and
// each feature's intervals, backbone and tilt must line up, so the parent
// search and the value copies below can index without further checks.
void validate(const std::vector<GridTensor>& grids, std::size_t p) {
    for (std::size_t g = 0; g < grids.size(); ++g) {
        const GridTensor& t = grids[g];
        if (t.intervals.size() < p) throw_index_error("intervals", p - 1, t.intervals.size());
        if (t.splits.size() < p) throw_index_error("splits", p - 1, t.splits.size());
        if (t.backbone_values.size() < p) throw_index_error("backbone_values", p - 1, t.backbone_values.size());
        if (t.tilt_values.size() < p) throw_index_error("tilt_values", p - 1, t.tilt_values.size());
        for (std::size_t j = 0; j < p; ++j) {
            const std::size_t n_iv = t.intervals[j].size();
            if (t.backbone_values[j].size() != n_iv || t.tilt_values[j].size() != n_iv) {
                throw InternalError("grid " + std::to_string(g) + ", feature " + std::to_string(j) +
                                    ": intervals, backbone_values and tilt_values differ in length (" +
                                    std::to_string(n_iv) + ", " + std::to_string(t.backbone_values[j].size()) +
                                    ", " + std::to_string(t.tilt_values[j].size()) + ")");
            }
        }
    }
}

std::vector<double> union_splits(const std::vector<GridTensor>& grids, std::size_t j) {
    std::vector<double> all;
    for (const GridTensor& t : grids) all.insert(all.end(), t.splits[j].begin(), t.splits[j].end());
    for (double v : all) {
        if (std::isnan(v)) throw InternalError("NaN split value on feature " + std::to_string(j));
    }
    std::stable_sort(all.begin(), all.end(), [](double a, double b) { return a < b; });

    std::vector<double> kept;
    kept.reserve(all.size());
    for (double v : all) {
        if (!kept.empty() && std::fabs(v - kept.back()) < kDuplicateTolerance) continue;
        kept.push_back(v);
    }
    return kept;
}

}  // namespace

std::vector<GridTensor> refine_grids_to_union_two_tensor(const std::vector<GridTensor>& grids) {
    if (grids.empty()) return {};
    const std::size_t p = grids.front().intervals.size();
    validate(grids, p);

    std::vector<std::vector<double>> u_splits(p);
    std::vector<std::vector<Bounds>> u_intervals(p);
    for (std::size_t j = 0; j < p; ++j) {
        u_splits[j] = union_splits(grids, j);
        u_intervals[j] = grid_tensor::intervals_from_splits(u_splits[j]);
    }

    std::vector<GridTensor> out;
    out.reserve(grids.size());
    for (const GridTensor& t : grids) {
        GridTensor r;
        r.splits = u_splits;
        r.intervals = u_intervals;
        r.interval_counts.resize(p);
        r.backbone_values.resize(p);
        r.tilt_values.resize(p);
        r.scaling = 1.0;
        r.lambda_plus = t.lambda_plus;
        r.lambda_minus = t.lambda_minus;
        // The missing cells lie outside every grid: each tensor keeps its own.
        r.missing_counts = t.missing_counts;
        r.missing_backbone = t.missing_backbone;
        r.missing_tilt = t.missing_tilt;

        for (std::size_t j = 0; j < p; ++j) {
            const std::vector<Bounds>& own = t.intervals[j];
            const std::size_t m = u_intervals[j].size();
            r.interval_counts[j].assign(m, 0);
            r.backbone_values[j].resize(m);
            r.tilt_values[j].resize(m);
            for (std::size_t k = 0; k < m; ++k) {
                const auto [lo, hi] = u_intervals[j][k];
                // Closed comparisons: the union interval shares its bounds with
                // the parent it subdivides.
                std::size_t parent = own.size();
                for (std::size_t i = 0; i < own.size(); ++i) {
                    if (lo >= own[i].first && hi <= own[i].second) {
                        parent = i;
                        break;
                    }
                }
                if (parent < own.size()) {
                    r.backbone_values[j][k] = t.backbone_values[j][parent];
                    r.tilt_values[j][k] = t.tilt_values[j][parent];
                } else {
                    // Only happens when a split of this tensor was merged into a
                    // slightly smaller one of another tensor; neutral values
                    // leave the feature's factor at 1 there.
                    ORV_WARN(kTarget, "Could not find parent interval for union interval [" + format::plain(lo) +
                                          ", " + format::plain(hi) + ")");
                    r.backbone_values[j][k] = 1.0;
                    r.tilt_values[j][k] = 0.0;
                }
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace orv::stage_predictor::combine_grids
