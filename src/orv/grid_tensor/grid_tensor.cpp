#include "orv/grid_tensor/grid_tensor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "orv/common/errors.hpp"
#include "orv/common/thread_pool.hpp"

namespace orv::grid_tensor {

std::size_t interval_index(const std::vector<double>& splits, double v) {
    if (splits.empty()) return 0;
    // upper_bound: first split strictly greater than v; NaN compares false with
    // everything, so upper_bound would run to the end — treat it explicitly.
    if (std::isnan(v)) return 0;
    return static_cast<std::size_t>(std::upper_bound(splits.begin(), splits.end(), v) - splits.begin());
}

std::size_t trailing_missing(const MatrixView& x, const std::vector<std::uint32_t>& sorted, std::size_t j) {
    std::size_t k = sorted.size();
    while (k > 0 && std::isnan(x(sorted[k - 1], j))) --k;
    return sorted.size() - k;
}

void append_missing_entries(std::vector<std::vector<double>>& backbone, std::vector<std::vector<double>>& tilt,
                            std::vector<std::vector<std::uint64_t>>& counts,
                            const std::vector<std::uint64_t>& missing_rows) {
    const std::size_t p = counts.size();
    if (backbone.size() != p || tilt.size() != p || missing_rows.size() != p)
        throw InternalError("missing cells out of step with the features");
    for (std::size_t j = 0; j < p; ++j) {
        auto& b = backbone[j];
        auto& d = tilt[j];
        auto& c = counts[j];
        if (c.empty() || b.size() != c.size() || d.size() != c.size())
            throw InternalError("interval lists of feature " + std::to_string(j) + " differ in length");
        std::uint64_t total = 0;
        for (std::uint64_t v : c) total += v;
        const std::uint64_t m = missing_rows[j];
        if (m > 0 && m < total) continue;  // the grid's last interval is the missing cell already
        std::size_t best = 0;
        for (std::size_t k = 1; k < c.size(); ++k)
            if (c[k] > c[best]) best = k;
        b.push_back(b[best]);
        d.push_back(d[best]);
        if (m > 0) {
            // Every row is missing: they all sit in the missing cell.
            for (auto& v : c) v = 0;
            c.push_back(m);
        } else {
            c.push_back(0);
        }
    }
}

void detach_missing_entries(GridTensor& t) {
    const std::size_t p = t.backbone_values.size();
    t.missing_counts.assign(p, 0);
    t.missing_backbone.assign(p, 0.0);
    t.missing_tilt.assign(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
        auto& b = t.backbone_values[j];
        auto& d = at(t.tilt_values, j, "tilt_values");
        auto& c = at(t.interval_counts, j, "interval_counts");
        if (b.size() < 2 || d.size() != b.size() || c.size() != b.size())
            throw InternalError("feature " + std::to_string(j) + " has no trailing missing cell");
        t.missing_backbone[j] = b.back();
        t.missing_tilt[j] = d.back();
        t.missing_counts[j] = c.back();
        b.pop_back();
        d.pop_back();
        c.pop_back();
    }
}

void attach_missing_entries(GridTensor& t, std::vector<std::vector<std::uint64_t>>* counts) {
    const std::size_t p = t.backbone_values.size();
    if (t.missing_backbone.size() != p || t.missing_tilt.size() != p || t.missing_counts.size() != p ||
        t.tilt_values.size() != p || (counts && counts->size() != p))
        throw InternalError("missing cells out of step with the features");
    for (std::size_t j = 0; j < p; ++j) {
        t.backbone_values[j].push_back(t.missing_backbone[j]);
        t.tilt_values[j].push_back(t.missing_tilt[j]);
        if (counts) (*counts)[j].push_back(t.missing_counts[j]);
    }
    t.missing_counts.clear();
    t.missing_backbone.clear();
    t.missing_tilt.clear();
}

std::vector<Bounds> intervals_from_splits(const std::vector<double>& splits) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Bounds> out;
    out.reserve(splits.size() + 1);
    double lower = -inf;
    for (double s : splits) {
        out.emplace_back(lower, s);
        lower = s;
    }
    out.emplace_back(lower, inf);
    return out;
}

std::vector<double> GridTensor::predict(const MatrixView& x) const {
    if (x.cols > splits.size()) throw_index_error("feature", x.cols - 1, splits.size());
    if (x.cols > backbone_values.size()) throw_index_error("backbone_values", x.cols - 1, backbone_values.size());
    if (x.cols > tilt_values.size()) throw_index_error("tilt_values", x.cols - 1, tilt_values.size());
    const bool cells = has_missing_cells();
    if (cells && (x.cols > missing_backbone.size() || x.cols > missing_tilt.size()))
        throw_index_error("missing_backbone", x.cols - 1, std::min(missing_backbone.size(), missing_tilt.size()));
    std::vector<double> out(x.rows);
    bool well_formed = true;
    for (std::size_t j = 0; j < x.cols; ++j)
        well_formed = well_formed && backbone_values[j].size() > splits[j].size() &&
                      tilt_values[j].size() > splits[j].size();
    if (!well_formed) {
        // A record whose value lists are shorter than its grid fails only when a
        // row reaches a missing interval.
        for (std::size_t i = 0; i < x.rows; ++i) {
            double fp = lambda_plus;
            double fm = lambda_minus;
            for (std::size_t j = 0; j < x.cols; ++j) {
                const double v = x(i, j);
                const bool missing = cells && std::isnan(v);
                const std::size_t k = interval_index(splits[j], v);
                const double b = missing ? missing_backbone[j] : at(backbone_values[j], k, "backbone_values");
                const double d = missing ? missing_tilt[j] : at(tilt_values[j], k, "tilt_values");
                fp *= b * std::exp(d);
                fm *= b * std::exp(-d);
            }
            out[i] = fp - fm;
        }
        return out;
    }
    // Interval factors b e^d and b e^-d taken once; rows are independent and
    // each is computed by the same operations whatever the thread count.
    std::vector<std::vector<double>> plus(x.cols), minus(x.cols);
    for (std::size_t j = 0; j < x.cols; ++j) {
        const std::size_t m = splits[j].size() + 1;
        plus[j].resize(m + (cells ? 1 : 0));
        minus[j].resize(m + (cells ? 1 : 0));
        for (std::size_t k = 0; k < m; ++k) {
            const double b = backbone_values[j][k];
            const double d = tilt_values[j][k];
            plus[j][k] = b * std::exp(d);
            minus[j][k] = b * std::exp(-d);
        }
        if (cells) {
            // The missing cell sits one past the last interval.
            plus[j][m] = missing_backbone[j] * std::exp(missing_tilt[j]);
            minus[j][m] = missing_backbone[j] * std::exp(-missing_tilt[j]);
        }
    }
    common::for_rows(x.rows, x.cols, [&](std::size_t i) {
        double fp = lambda_plus;
        double fm = lambda_minus;
        for (std::size_t j = 0; j < x.cols; ++j) {
            const double v = x(i, j);
            const std::size_t k = cells && std::isnan(v) ? splits[j].size() + 1 : interval_index(splits[j], v);
            fp *= plus[j][k];
            fm *= minus[j][k];
        }
        out[i] = fp - fm;
    });
    return out;
}

std::vector<std::vector<double>> GridTensor::get_mean_factor() const {
    const std::size_t p = std::min(backbone_values.size(), tilt_values.size());
    std::vector<std::vector<double>> out(p);
    for (std::size_t j = 0; j < p; ++j) {
        const std::size_t m = std::min(backbone_values[j].size(), tilt_values[j].size());
        out[j].resize(m);
        for (std::size_t k = 0; k < m; ++k) out[j][k] = backbone_values[j][k] * std::cosh(tilt_values[j][k]);
    }
    return out;
}

}  // namespace orv::grid_tensor
