#include "orv/stage_predictor/aggregate_bagged.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "orv/common/errors.hpp"
#include "orv/common/format.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/grid_tensor/identification.hpp"
#include "orv/logging/simple.hpp"
#include "orv/run_database/send.hpp"
#include "orv/stage_predictor/combine_grids.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::stage_predictor::aggregate_bagged {

using grid_tensor::GridTensor;

namespace {

constexpr const char* kTarget = "orv::stage_predictor::aggregate_bagged";
constexpr const char* kMethod = "BaggedTwoTensor";
constexpr double kLogBound = 23.025850929940457;  // ln 1e10
constexpr double kFloor = 1e-10;
constexpr double kTiltCap = 50.0;

using Counts = std::vector<std::vector<std::uint64_t>>;
using Weights = std::vector<std::vector<double>>;
using Masses = std::vector<std::vector<double>>;

// NaN passes through, so a broken value surfaces as a NaN distance instead of
// being silently pinned to a bound.
double clamp_log(double v) { return v < -kLogBound ? -kLogBound : (v > kLogBound ? kLogBound : v); }

double clamped_log_floor(double v) { return clamp_log(std::log(std::fmax(v, kFloor))); }

std::string size_text(std::size_t v) { return std::to_string(v); }

void check_same_feature_counts(const std::vector<GridTensor>& bag) {
    const std::size_t p = bag.front().intervals.size();
    for (std::size_t g = 1; g < bag.size(); ++g) {
        if (bag[g].intervals.size() != p) {
            throw InternalError("grid " + size_text(g) + " has " + size_text(bag[g].intervals.size()) +
                                " features, grid 0 has " + size_text(p));
        }
    }
}

// Per feature and row: one bisection in the ascending union splits (a value
// equal to a split belongs to the interval on its right). Rows are counted in
// blocks on several threads, a row's features together (x is read in its
// layout's order); counts are integers, so the block sums are the same
// whatever the blocks.
Counts count_samples(const std::vector<std::vector<double>>& splits, const MatrixView& x,
                     std::vector<std::uint64_t>* missing = nullptr) {
    const std::size_t p = splits.size();
    if (x.cols < p) throw_index_error("feature column", p - 1, x.cols);
    std::vector<std::size_t> offset(p + 1, 0);
    for (std::size_t j = 0; j < p; ++j) offset[j + 1] = offset[j] + splits[j].size() + 1;
    const std::size_t width = offset[p];
    constexpr std::size_t kMinBlock = 4096;
    constexpr std::size_t kMaxBlocks = 64;
    const std::size_t block = std::max(kMinBlock, (x.rows + kMaxBlocks - 1) / kMaxBlocks);
    const std::size_t n_blocks = std::max<std::size_t>(1, (x.rows + block - 1) / block);
    std::vector<std::uint64_t> part(n_blocks * width, 0);
    std::vector<std::size_t> nan_row(n_blocks * p, x.rows);  // per block and column: its first NaN row
    common::parallel_for(n_blocks, [&](std::size_t bi) {
        std::uint64_t* c = part.data() + bi * width;
        std::size_t* first_nan = nan_row.data() + bi * p;
        const std::size_t end = std::min(x.rows, (bi + 1) * block);
        for (std::size_t i = bi * block; i < end; ++i) {
            for (std::size_t j = 0; j < p; ++j) {
                const double v = x(i, j);
                if (std::isnan(v)) {
                    first_nan[j] = std::min(first_nan[j], i);
                    continue;
                }
                ++c[offset[j] + upper_bound_index(splits[j].data(), splits[j].size(), v)];
            }
        }
    }, x.rows * p >= 200000 && !common::in_parallel());
    for (std::size_t j = 0; j < p; ++j) {
        std::size_t first = x.rows;
        for (std::size_t bi = 0; bi < n_blocks; ++bi) first = std::min(first, nan_row[bi * p + j]);
        if (first < x.rows && !missing)
            throw InternalError("NaN feature value at row " + size_text(first) + ", column " + size_text(j));
    }
    Counts counts(p);
    for (std::size_t j = 0; j < p; ++j) {
        counts[j].assign(splits[j].size() + 1, 0);
        for (std::size_t bi = 0; bi < n_blocks; ++bi)
            for (std::size_t k = 0; k < counts[j].size(); ++k) counts[j][k] += part[bi * width + offset[j] + k];
    }
    if (missing) {
        // The rows no interval counted are the missing ones.
        missing->assign(p, 0);
        for (std::size_t j = 0; j < p; ++j) {
            std::uint64_t counted = 0;
            for (std::uint64_t c : counts[j]) counted += c;
            (*missing)[j] = x.rows - counted;
        }
    }
    return counts;
}

// The same counts from the sorted order of x: the rows of interval k are those
// below split k minus those below split k-1 (rows_below), O(splits · log n)
// per feature instead of a bisection per row. False, with nothing decided,
// where rows_below leaves the answer to the per-row count.
bool counts_from_order(const std::vector<std::vector<double>>& splits, const MatrixView& x,
                       const grid_tensor::FeatureOrder& order, Counts& counts) {
    const std::size_t p = splits.size();
    Counts out(p);
    // A feature at a time on the pool: each searches its own sorted order
    // (scattered reads of x), and counts are integers.
    std::vector<char> found(p, 0);
    common::parallel_for(p, [&](std::size_t j) {
        const auto below = grid_tensor::rows_below(order, x, j, splits[j].data(), splits[j].size());
        if (!below) return;
        std::vector<std::uint64_t>& c = out[j];
        c.assign(splits[j].size() + 1, 0);
        std::size_t before = 0;
        for (std::size_t k = 0; k < below->size(); ++k) {
            c[k] = (*below)[k] - before;
            before = (*below)[k];
        }
        c.back() = x.rows - before;
        found[j] = 1;
    }, x.rows >= 65536 && !common::in_parallel());
    if (std::find(found.begin(), found.end(), 0) != found.end()) return false;
    counts = std::move(out);
    return true;
}

// The mass of each interval: its row count, or the sum of its rows' sample
// weights in a weighted fit. Counts convert exactly, so an unweighted fit
// computes with the same values as from the counts themselves.
Masses masses_of(const Counts& counts) {
    Masses m(counts.size());
    for (std::size_t j = 0; j < counts.size(); ++j)
        m[j].assign(counts[j].begin(), counts[j].end());
    return m;
}

// Weighted masses by one bisection per row and feature, summed in row order.
// With `cells` each feature's NaN rows weigh into one more, last, entry: its
// missing cell.
Masses weighted_masses(const std::vector<std::vector<double>>& splits, const MatrixView& x, const double* weight,
                       bool cells) {
    const std::size_t p = splits.size();
    if (x.cols < p) throw_index_error("feature column", p - 1, x.cols);
    Masses m(p);
    common::parallel_for(p, [&](std::size_t j) {
        const std::size_t n_splits = splits[j].size();
        m[j].assign(n_splits + (cells ? 2 : 1), 0.0);
        for (std::size_t i = 0; i < x.rows; ++i) {
            const double v = x(i, j);
            m[j][cells && std::isnan(v) ? n_splits + 1 : upper_bound_index(splits[j].data(), n_splits, v)] +=
                weight[i];
        }
    }, x.rows * p >= 200000 && !common::in_parallel());
    return m;
}

double mass_total(const std::vector<double>& c) {
    double total = 0.0;
    for (double v : c) total += v;
    return total;
}

// Backbone to mass-weighted geometric mean 1 and tilt to mass-weighted mean
// 0, so that the distances and the average compare shapes, not scales.
void normalise_shapes(GridTensor& t, const Masses& masses) {
    for (std::size_t j = 0; j < masses.size(); ++j) {
        const std::vector<double>& c = masses[j];
        const double total = mass_total(c);
        if (total <= 1e-12) continue;
        std::vector<double>& b = t.backbone_values[j];
        std::vector<double>& d = t.tilt_values[j];

        double log_sum = 0.0;
        for (std::size_t k = 0; k < c.size(); ++k) log_sum += c[k] * clamped_log_floor(b[k]);
        const double m = log_sum / total;
        for (double& v : b) v = std::exp(clamped_log_floor(v) - m);

        double tilt_sum = 0.0;
        for (std::size_t k = 0; k < c.size(); ++k) tilt_sum += c[k] * d[k];
        const double mu = tilt_sum / total;
        for (double& v : d) v -= mu;
    }
}

Weights distance_weights(const Masses& masses) {
    Weights w(masses.size());
    for (std::size_t j = 0; j < masses.size(); ++j) {
        w[j].resize(masses[j].size());
        for (std::size_t k = 0; k < masses[j].size(); ++k) w[j][k] = masses[j][k] == 0.0 ? 1e-12 : masses[j][k];
    }
    return w;
}

// Caller guarantees that every grid's lists have the shape of `w`.
double shape_distance(const PrecomputedGrid& a, const PrecomputedGrid& b, const Weights& w) {
    double sum = 0.0;
    for (std::size_t j = 0; j < w.size(); ++j) {
        const double* ap = a.log_plus[j].data();
        const double* am = a.log_minus[j].data();
        const double* bp = b.log_plus[j].data();
        const double* bm = b.log_minus[j].data();
        const double* wj = w[j].data();
        for (std::size_t k = 0; k < w[j].size(); ++k) {
            const double dp = ap[k] - bp[k];
            const double dm = am[k] - bm[k];
            sum += wj[k] * (dp * dp + dm * dm);
        }
    }
    return std::sqrt(sum);
}

// G x G, row-major, zero diagonal. Each pair g < h is one task writing only
// its own slot, and each distance is a fixed-order sum, so the matrix does
// not depend on how the pool schedules the pairs.
std::vector<double> pairwise_distances(const std::vector<PrecomputedGrid>& pre, const Weights& w) {
    const std::size_t n_grids = pre.size();
    for (const PrecomputedGrid& g : pre) {
        if (g.log_plus.size() != w.size() || g.log_minus.size() != w.size())
            throw InternalError("log components and weights differ in feature count");
        for (std::size_t j = 0; j < w.size(); ++j) {
            if (g.log_plus[j].size() != w[j].size() || g.log_minus[j].size() != w[j].size())
                throw InternalError("log components and weights differ in interval count on feature " +
                                    size_text(j));
        }
    }

    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    pairs.reserve(n_grids * (n_grids - 1) / 2);
    for (std::size_t g = 0; g < n_grids; ++g)
        for (std::size_t h = g + 1; h < n_grids; ++h) pairs.emplace_back(g, h);

    std::vector<double> slot(pairs.size(), 0.0);
    // Blocks of pairs in pair order: the error of the lowest pair is the one
    // rethrown, whatever the schedule.
    common::for_blocks(pairs.size(), 16, [&](std::size_t q) {
        const auto [g, h] = pairs[q];
        slot[q] = shape_distance(pre[g], pre[h], w);
    });

    std::vector<double> dist(n_grids * n_grids, 0.0);
    for (std::size_t q = 0; q < pairs.size(); ++q) {
        const auto [g, h] = pairs[q];
        const double d = slot[q];
        if (std::isnan(d)) throw InternalError("NaN distance between grids " + size_text(g) + " and " + size_text(h));
        dist[g * n_grids + h] = d;
        dist[h * n_grids + g] = d;
    }
    return dist;
}

std::pair<std::size_t, double> find_medoid(const std::vector<double>& dist, std::size_t n_grids) {
    if (n_grids == 0) throw ValueError("Cannot select median from empty grid list");
    std::size_t best = 0;
    double best_sum = 0.0;
    for (std::size_t v = 0; v < n_grids; ++v) {
        double s = 0.0;
        for (std::size_t h = 0; h < n_grids; ++h) s += dist[v * n_grids + h];
        if (std::isnan(s)) throw InternalError("NaN total distance for grid " + size_text(v));
        // Strictly smaller only: ties keep the lowest index.
        if (v == 0 || s < best_sum) {
            best = v;
            best_sum = s;
        }
    }
    return {best, best_sum};
}

// ceil(t * G) as an unsigned integer with saturation (negative or NaN -> 0),
// capped at G.
std::size_t keep_count_for(double trim_fraction, std::size_t n_grids) {
    const double product = std::ceil(trim_fraction * static_cast<double>(n_grids));
    if (!(product > 0.0)) return 0;
    if (product >= static_cast<double>(n_grids)) return n_grids;
    return static_cast<std::size_t>(product);
}

// Geometric mean, in the two-component domain, of the kept tensors, which all
// share the union grid.
void combine_components(const std::vector<const GridTensor*>& kept, std::vector<std::vector<double>>& backbone,
                        std::vector<std::vector<double>>& tilt) {
    if (kept.empty()) throw ValueError("Cannot combine empty candidate grids");
    const double total_weight = static_cast<double>(kept.size());  // every tensor weighs 1.0
    if (!(total_weight > 0.0)) throw ValueError("Total weight must be positive");

    const GridTensor& first = *kept.front();
    const std::size_t p = first.backbone_values.size();
    for (const GridTensor* t : kept) {
        if (t->backbone_values.size() != p || t->tilt_values.size() != p)
            throw InternalError("kept grids differ in feature count");
        for (std::size_t j = 0; j < p; ++j) {
            const std::size_t m = first.backbone_values[j].size();
            if (t->backbone_values[j].size() != m || t->tilt_values[j].size() != m)
                throw InternalError("kept grids differ in interval count on feature " + size_text(j));
        }
    }

    backbone.assign(p, {});
    tilt.assign(p, {});
    for (std::size_t j = 0; j < p; ++j) {
        const std::size_t m = first.backbone_values[j].size();
        backbone[j].resize(m);
        tilt[j].resize(m);
        for (std::size_t k = 0; k < m; ++k) {
            double log_plus_sum = 0.0;
            double log_minus_sum = 0.0;
            for (const GridTensor* t : kept) {
                const double b = std::fmax(t->backbone_values[j][k], kFloor);
                const double d = t->tilt_values[j][k];
                const double a_plus = std::exp(std::fmin(d, kTiltCap)) * b;
                const double a_minus = b * std::exp(std::fmin(-d, kTiltCap));
                log_plus_sum += 1.0 * clamped_log_floor(a_plus);
                log_minus_sum += 1.0 * clamped_log_floor(a_minus);
            }
            const double plus = std::fmax(std::exp(log_plus_sum / total_weight), kFloor);
            const double minus = std::fmax(std::exp(log_minus_sum / total_weight), kFloor);
            backbone[j][k] = std::sqrt(plus * minus);
            tilt[j][k] = 0.5 * std::log(std::fmin(std::fmax(plus / minus, 1e-10), 1e10));
        }
    }
}

double geometric_mean_lambda(const std::vector<const GridTensor*>& kept, double GridTensor::*field) {
    if (kept.empty()) throw ValueError("Cannot combine empty lambda list");
    const double total_weight = static_cast<double>(kept.size());
    double sum = 0.0;
    for (const GridTensor* t : kept)
        sum += 1.0 * std::fmin(std::fmax(std::log(std::fmax(t->*field, kFloor)), -kLogBound), kLogBound);
    return std::exp(sum / total_weight);
}

}  // namespace

PrecomputedGrid precompute_log_components(const GridTensor& tensor) {
    const std::size_t p = tensor.backbone_values.size();
    if (tensor.tilt_values.size() != p)
        throw InternalError("backbone_values and tilt_values differ in feature count");
    PrecomputedGrid out;
    out.log_plus.resize(p);
    out.log_minus.resize(p);
    for (std::size_t j = 0; j < p; ++j) {
        const std::vector<double>& b = tensor.backbone_values[j];
        const std::vector<double>& d = tensor.tilt_values[j];
        if (d.size() != b.size())
            throw InternalError("backbone_values and tilt_values differ in length on feature " + size_text(j));
        out.log_plus[j].resize(b.size());
        out.log_minus[j].resize(b.size());
        for (std::size_t k = 0; k < b.size(); ++k) {
            const double lb = std::log(std::fmax(b[k], kFloor));
            out.log_plus[j][k] = clamp_log(lb + std::fmin(d[k], kTiltCap));
            out.log_minus[j][k] = clamp_log(lb + std::fmin(-d[k], kTiltCap));
        }
    }
    return out;
}

GridTensor aggregate_bagged_two_tensor(const std::vector<GridTensor>& bag, const MatrixView& x,
                                       double trim_fraction, const grid_tensor::FeatureOrder* order,
                                       const double* sample_weight) {
    if (bag.empty()) throw ValueError("Cannot aggregate empty grid list");
    if (bag.size() == 1) return bag.front();
    const std::size_t n_grids = bag.size();
    check_same_feature_counts(bag);

    std::vector<GridTensor> refined = combine_grids::refine_grids_to_union_two_tensor(bag);
    // Missing cells take part as one more interval per feature, holding the
    // missing rows: they are normalised, compared and combined with the rest.
    const bool cells = bag.front().has_missing_cells();
    for (const GridTensor& t : bag)
        if (t.has_missing_cells() != cells) throw InternalError("a bag mixes tensors with and without missing cells");
    Counts counts;
    if (cells) {
        // Without a NaN in x (the sorted order tells) no row is missing and
        // the order gives the counts: a fit that allows missing values on
        // complete data then skips a bisection per row and feature.
        if (order && counts_from_order(refined.front().splits, x, *order, counts)) {
            for (std::vector<std::uint64_t>& c : counts) c.push_back(0);
        } else {
            std::vector<std::uint64_t> missing;
            counts = count_samples(refined.front().splits, x, &missing);
            for (std::size_t j = 0; j < counts.size(); ++j) counts[j].push_back(missing[j]);
        }
        for (GridTensor& t : refined) grid_tensor::attach_missing_entries(t, nullptr);
    } else if (!order || !counts_from_order(refined.front().splits, x, *order, counts)) {
        counts = count_samples(refined.front().splits, x);
    }
    const Masses masses =
        sample_weight ? weighted_masses(refined.front().splits, x, sample_weight, cells) : masses_of(counts);
    for (GridTensor& t : refined) normalise_shapes(t, masses);

    std::vector<std::size_t> kept_indices;
    if (trim_fraction >= 1.0) {
        ORV_INFO(kTarget, "trim_percentage is " + format::fixed(trim_fraction, 2) + ", combining all " +
                              size_text(n_grids) + " grids without distance computation");
        std::vector<std::pair<std::uint64_t, double>> candidates;
        candidates.reserve(n_grids);
        for (std::size_t g = 0; g < n_grids; ++g) {
            kept_indices.push_back(g);
            candidates.emplace_back(static_cast<std::uint64_t>(g), 0.0);
        }
        run_database::log_combination_choice(kMethod, std::nullopt, candidates);
    } else {
        std::vector<PrecomputedGrid> pre;
        pre.reserve(n_grids);
        for (const GridTensor& t : refined) pre.push_back(precompute_log_components(t));
        const Weights w = distance_weights(masses);

        ORV_INFO(kTarget, "Computing pairwise component-shape distances for " + size_text(n_grids) + " bags (parallel)");
        const std::vector<double> dist = pairwise_distances(pre, w);

        ORV_INFO(kTarget, std::string("Finding median bag (medoid) from distance matrix"));
        const auto [medoid, medoid_sum] = find_medoid(dist, n_grids);
        ORV_INFO(kTarget, "Selected grid " + size_text(medoid) + " as median (medoid) with total distance " +
                              format::fixed(medoid_sum, 6));

        const std::size_t keep_count = keep_count_for(trim_fraction, n_grids);
        ORV_INFO(kTarget, "Using pre-computed distances to median bag " + size_text(medoid));
        std::vector<std::pair<std::size_t, double>> to_medoid;
        to_medoid.reserve(n_grids);
        for (std::size_t g = 0; g < n_grids; ++g) to_medoid.emplace_back(g, dist[g * n_grids + medoid]);
        std::stable_sort(to_medoid.begin(), to_medoid.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });

        std::vector<std::pair<std::uint64_t, double>> candidates;
        for (std::size_t i = 0; i < keep_count; ++i) {
            kept_indices.push_back(to_medoid[i].first);
            candidates.emplace_back(static_cast<std::uint64_t>(to_medoid[i].first), to_medoid[i].second);
        }
        ORV_INFO(kTarget, "Selected " + size_text(keep_count) + " out of " + size_text(n_grids) +
                              " grids (trim_percentage=" + format::fixed(trim_fraction, 2) +
                              ", keep_count=" + size_text(keep_count) + ")");
        run_database::log_combination_choice(kMethod, static_cast<std::uint64_t>(medoid), candidates);
    }

    std::vector<const GridTensor*> kept;
    kept.reserve(kept_indices.size());
    for (std::size_t g : kept_indices) kept.push_back(&refined[g]);

    GridTensor result;
    combine_components(kept, result.backbone_values, result.tilt_values);
    double ignored_plus = 1.0;
    double ignored_minus = 1.0;
    grid_tensor::identification::l2_identify(result.backbone_values, result.tilt_values, masses, ignored_plus,
                                             ignored_minus);

    result.lambda_plus = geometric_mean_lambda(kept, &GridTensor::lambda_plus);
    result.lambda_minus = geometric_mean_lambda(kept, &GridTensor::lambda_minus);
    result.splits = refined.front().splits;
    result.intervals = refined.front().intervals;
    result.interval_counts = counts;
    result.scaling = 1.0;
    if (cells) grid_tensor::detach_missing_entries(result);
    return result;
}

}  // namespace orv::stage_predictor::aggregate_bagged
