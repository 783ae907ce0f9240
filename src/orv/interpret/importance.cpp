/*
 * Measures what features and stages contribute on given data. For each stage and feature it takes
 * the variance over the rows of the log backbone and of the tilt, and for each stage the mean
 * squared output, normalised into a weight; the aggregated importances are the variances summed
 * with those weights. Order matters: check_tensor_lists must pass for each stage before
 * PreparedRows is built and read, because the lookups index the per-feature lists without further
 * checks. Parallel jobs take one stage each and write only that stage's row or slot.
 */
#include "orv/interpret/importance.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "orv/common/errors.hpp"
#include "orv/common/thread_pool.hpp"

namespace orv::interpret {

namespace detail {

void check_tensor_lists(const grid_tensor::GridTensor& tensor, std::size_t stage) {
    const std::size_t nf = tensor.n_features();
    const std::string where = "stage " + std::to_string(stage) + ": ";
    // Both outer lengths are checked before the loop below, which indexes the two lists by
    // feature.
    if (tensor.backbone_values.size() < nf)
        throw InternalError(where + "grid tensor has " + std::to_string(nf) + " features but " +
                            std::to_string(tensor.backbone_values.size()) + " backbone lists");
    if (tensor.tilt_values.size() < nf)
        throw InternalError(where + "grid tensor has " + std::to_string(nf) + " features but " +
                            std::to_string(tensor.tilt_values.size()) + " tilt lists");
    for (std::size_t j = 0; j < nf; ++j) {
        const std::size_t nb = tensor.backbone_values[j].size();
        const std::size_t nt = tensor.tilt_values[j].size();
        if (nb == 0) throw InternalError(where + "feature " + std::to_string(j) + " has no backbone values");
        // A longer tilt list passes, since intervals are clamped to the backbone list: with 3
        // backbone and 5 tilt values, the last two tilts are not reached.
        if (nt < nb)
            throw InternalError(where + "feature " + std::to_string(j) + " has " + std::to_string(nb) +
                                " backbone values but " + std::to_string(nt) + " tilt values");
    }
    // The missing-cell lists are read only when the tensor has missing cells, so their lengths do
    // not matter otherwise. The message reports the shorter of the two.
    if (tensor.has_missing_cells() && (tensor.missing_backbone.size() < nf || tensor.missing_tilt.size() < nf))
        throw InternalError(where + "grid tensor has " + std::to_string(nf) + " features but " +
                            std::to_string(std::min(tensor.missing_backbone.size(), tensor.missing_tilt.size())) +
                            " missing cells");
}

// x stays a view that interval() reads again later, so the caller's data must outlive this object.
PreparedRows::PreparedRows(const Stages& stages, const MatrixView& data)
    : model(stages, data.cols), x(data), rows(data.rows), cells(data.rows * data.cols) {
    // Each row writes its own positions, so rows can be filled in parallel. With 3 rows, feature 1
    // of row 2 goes to cells[1 * 3 + 2] = cells[5].
    common::for_rows(rows, x.cols, [&](std::size_t i) {
        for (std::size_t j = 0; j < x.cols; ++j) cells[j * rows + i] = model.cell(j, x(i, j));
    });
}

std::size_t checked_count(std::size_t a, std::size_t b, std::size_t c) {
    // A result of more than max / 8 doubles could not be allocated anyway, and
    // the bound keeps the byte count representable too.
    const std::size_t limit = std::numeric_limits<std::size_t>::max() / sizeof(double);
    std::size_t n = a;
    for (std::size_t f : {b, c}) {
        // Dividing the limit instead of multiplying first keeps the test itself from overflowing.
        // A zero factor skips the division and makes the product 0.
        if (f != 0 && n > limit / f)
            throw ValueError("result of " + std::to_string(a) + " x " + std::to_string(b) + " x " +
                             std::to_string(c) + " values is too large");
        n *= f;
    }
    return n;
}

}  // namespace detail

namespace {

// Population variance: mean first, then the mean squared deviation, both in row
// order. With no rows both divisions are 0/0, so the result is NaN.
double population_variance(const std::vector<double>& v) {
    const double n = static_cast<double>(v.size());
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / n;
    double sq = 0.0;
    for (double x : v) sq += (x - mean) * (x - mean);
    // Divides by n, not n - 1: {1, 3} has mean 2 and squared deviations 1 + 1, so the result is 1.
    return sq / n;
}

}  // namespace

// Entry (l, j) is a variance over the rows, so a feature whose rows all share one interval of
// stage l scores zero there, up to rounding, as long as its values are finite.
std::pair<Matrix, Matrix> compute_per_stage_feature_importance_internal(const Stages& stages, const MatrixView& data_x) {
    const std::size_t p = data_x.cols;
    const std::size_t n = data_x.rows;
    for (const auto& stage : stages) {
        const std::size_t nf = stage.primary_grid_tensor.n_features();
        if (nf != p)
            throw ValueError("Feature dimension mismatch: data has " + std::to_string(p) + " features, but model has " +
                             std::to_string(nf));
    }
    for (std::size_t l = 0; l < stages.size(); ++l) detail::check_tensor_lists(stages[l].primary_grid_tensor, l);

    // Called only for its exception: the shape is checked before either matrix is allocated.
    detail::checked_count(stages.size(), p, 1);
    Matrix backbone(stages.size(), p);
    Matrix tilt(stages.size(), p);
    if (stages.empty() || p == 0) return {std::move(backbone), std::move(tilt)};

    const detail::PreparedRows prepared(stages, data_x);
    // Stages are independent; each keeps its rows in order, so the variances
    // do not depend on the threads.
    common::parallel_for(stages.size(), [&](std::size_t l) {
        const grid_tensor::GridTensor& t = stages[l].primary_grid_tensor;
        // The buffers belong to the job, so threads do not share them, and they are reused from
        // one feature to the next.
        std::vector<double> log_b(n);
        std::vector<double> d(n);
        std::vector<double> log_table;
        for (std::size_t j = 0; j < p; ++j) {
            const std::vector<double>& bj = t.backbone_values[j];
            const std::vector<double>& dj = t.tilt_values[j];
            // One log per interval (and the missing cell, after them) instead
            // of one per row: the same values.
            const bool cells = t.has_missing_cells();
            // The missing cell takes the index that interval() gives it, one past the last
            // interval, so the row loop needs no branch for the log. With 4 backbone values it
            // sits in log_table[4].
            log_table.resize(bj.size() + (cells ? 1 : 0));
            for (std::size_t k = 0; k < bj.size(); ++k) log_table[k] = std::log(bj[k]);
            if (cells) log_table[bj.size()] = std::log(t.missing_backbone[j]);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t k = prepared.interval(l, j, i);
                log_b[i] = log_table[k];
                // Compared with the backbone length, not with dj's: dj may be longer, and then
                // dj[k] would read a surplus tilt instead of the missing cell's.
                d[i] = k < bj.size() ? dj[k] : t.missing_tilt[j];
            }
            backbone(l, j) = population_variance(log_b);
            tilt(l, j) = population_variance(d);
        }
    }, common::rows_worth_parallel(n * stages.size(), p));
    return {std::move(backbone), std::move(tilt)};
}

std::vector<double> compute_stage_weights(const Stages& stages, const MatrixView& data_x) {
    if (stages.empty()) throw ValueError("Model has no stages");
    const std::size_t s = stages.size();
    const double n = static_cast<double>(data_x.rows);

    // The stored energy field is not used: the weights reflect the given data.
    for (std::size_t l = 0; l < s; ++l) detail::check_tensor_lists(stages[l].primary_grid_tensor, l);
    const detail::PreparedRows prepared(stages, data_x);
    std::vector<double> energy(s);
    // Rows are evaluated in blocks so the two output buffers stay small whatever the row count;
    // 600 rows run as 256, 256 and 88.
    constexpr std::size_t kBlock = 256;
    common::parallel_for(s, [&](std::size_t l) {
        const auto& stage = stages[l];
        const double sp = stage.weight_plus();
        const double sm = stage.weight_minus();
        std::vector<double> f_plus(kBlock), f_minus(kBlock);
        double sum = 0.0;
        // Row order within the stage, block after block.
        for (std::size_t first = 0; first < data_x.rows; first += kBlock) {
            const std::size_t count = std::min(kBlock, data_x.rows - first);
            // cells is feature-major, so once the pointer is moved on by first, feature j of row
            // first + i lies j * rows + i entries after it.
            prepared.model.unscaled_block(l, data_x, first, count, prepared.cells.data() + first, prepared.rows,
                                          f_plus.data(), f_minus.data());
            for (std::size_t i = 0; i < count; ++i) {
                // The halves are subtracted before squaring, so what cancels between them does not
                // count as energy: scaled halves of 3 and 1 add 4, not 9 + 1.
                const double c = sp * f_plus[i] - sm * f_minus[i];
                sum += c * c;
            }
        }
        energy[l] = sum / n;
    }, common::rows_worth_parallel(data_x.rows * s, data_x.cols));

    double total = 0.0;
    for (double e : energy) total += e;
    std::vector<double> weights(s);
    // NaN fails this comparison too, so it cannot spread into the weights. Energies of 3 and 1
    // give 0.75 and 0.25.
    if (total > 0.0) {
        for (std::size_t l = 0; l < s; ++l) weights[l] = energy[l] / total;
    } else {
        // Zero or NaN total energy (e.g. no rows): nothing tells the stages apart.
        for (std::size_t l = 0; l < s; ++l) weights[l] = 1.0 / static_cast<double>(s);
    }
    return weights;
}

// The per-stage call comes first, so a wrong data width is reported before any weight is computed.
// An empty model passes that call with empty matrices and is then refused by
// compute_stage_weights.
AggregatedImportance compute_aggregated_feature_importance(const Stages& stages, const MatrixView& data_x) {
    const auto [b, d] = compute_per_stage_feature_importance_internal(stages, data_x);
    AggregatedImportance out;
    out.stage_weights = compute_stage_weights(stages, data_x);
    const std::size_t p = data_x.cols;
    out.backbone.assign(p, 0.0);
    out.tilt.assign(p, 0.0);
    for (std::size_t l = 0; l < stages.size(); ++l) {
        const double w = out.stage_weights[l];
        for (std::size_t j = 0; j < p; ++j) {
            // Per-stage variances of 2 and 4 with weights 0.75 and 0.25 give 1.5 + 1 = 2.5.
            out.backbone[j] = b(l, j) * w + out.backbone[j];
            out.tilt[j] = d(l, j) * w + out.tilt[j];
        }
    }
    return out;
}

CombinedImportance compute_combined_feature_importance(const Stages& stages, const MatrixView& data_x,
                                                       std::optional<double> gamma) {
    AggregatedImportance agg = compute_aggregated_feature_importance(stages, data_x);
    // Without a gamma the tilt counts as much as the backbone.
    const double g = gamma.value_or(1.0);
    CombinedImportance out;
    out.combined.resize(agg.backbone.size());
    // Must run before the moves below, which take both vectors out of agg.
    for (std::size_t j = 0; j < agg.backbone.size(); ++j) out.combined[j] = agg.backbone[j] + g * agg.tilt[j];
    out.backbone = std::move(agg.backbone);
    out.tilt = std::move(agg.tilt);
    return out;
}

}  // namespace orv::interpret
