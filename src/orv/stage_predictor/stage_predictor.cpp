#include "orv/stage_predictor/stage_predictor.hpp"

#include <algorithm>
#include <cmath>

#include "orv/common/errors.hpp"
#include "orv/common/thread_pool.hpp"
#include "orv/binned/data.hpp"

namespace orv::stage_predictor {

namespace {

// A loaded model may carry any lengths, so every list the row loop indexes is
// checked here once; the loop itself then runs unchecked. The interval index is
// clamped to the backbone list, so only the backbone list must be non-empty and
// the tilt list at least as long.
void check_tensor_for_width(const grid_tensor::GridTensor& t, std::size_t cols) {
    if (cols == 0) return;
    const std::size_t last = cols - 1;
    if (last >= t.splits.size()) throw_index_error("splits", last, t.splits.size());
    if (last >= t.backbone_values.size()) throw_index_error("backbone_values", last, t.backbone_values.size());
    if (last >= t.tilt_values.size()) throw_index_error("tilt_values", last, t.tilt_values.size());
    for (std::size_t j = 0; j < cols; ++j) {
        const std::size_t nb = t.backbone_values[j].size();
        if (nb == 0) throw_index_error("backbone_values", 0, 0);
        if (t.tilt_values[j].size() < nb) throw_index_error("tilt_values", nb - 1, t.tilt_values[j].size());
    }
    if (t.has_missing_cells() && (last >= t.missing_backbone.size() || last >= t.missing_tilt.size()))
        throw_index_error("missing_backbone", last, std::min(t.missing_backbone.size(), t.missing_tilt.size()));
}

}  // namespace

PreparedStage::PreparedStage(const grid_tensor::GridTensor& t, std::size_t cols)
    : lambda_plus_(t.lambda_plus), lambda_minus_(t.lambda_minus) {
    check_tensor_for_width(t, cols);
    features_.resize(cols);
    for (std::size_t j = 0; j < cols; ++j) {
        Feature& f = features_[j];
        const auto& bj = t.backbone_values[j];
        const auto& dj = t.tilt_values[j];
        f.splits = t.splits[j].data();
        f.n_splits = t.splits[j].size();
        f.last = bj.size() - 1;
        f.nan_index = 0;
        f.backbone.assign(bj.begin(), bj.end());
        f.exp_plus.resize(bj.size());
        f.exp_minus.resize(bj.size());
        for (std::size_t k = 0; k < bj.size(); ++k) {
            f.exp_plus[k] = std::exp(dj[k]);
            f.exp_minus[k] = std::exp(-dj[k]);
        }
        if (t.has_missing_cells()) {
            f.nan_index = bj.size();
            f.backbone.push_back(t.missing_backbone[j]);
            f.exp_plus.push_back(std::exp(t.missing_tilt[j]));
            f.exp_minus.push_back(std::exp(-t.missing_tilt[j]));
        }
    }
}

PreparedStage::PreparedStage(const StagePredictor& stage, std::size_t cols)
    : PreparedStage(stage.primary_grid_tensor, cols) {
    scaling_plus_ = stage.weight_plus();
    scaling_minus_ = stage.weight_minus();
}

void PreparedStage::unscaled_row(const MatrixView& x, std::size_t i, double& f_plus, double& f_minus) const {
    double p = lambda_plus_;
    double m = lambda_minus_;
    for (std::size_t j = 0; j < features_.size(); ++j) {
        const Feature& f = features_[j];
        const double v = x(i, j);
        std::size_t k = 0;
        // NaN compares false with every split: it goes to its own cell.
        if (f.n_splits != 0 && !std::isnan(v))
            k = upper_bound_index(f.splits, f.n_splits, v);
        if (k > f.last) k = f.last;
        if (std::isnan(v)) k = f.nan_index;
        // Multiplication order is fixed: reordering changes the last bits.
        p = p * f.exp_plus[k] * f.backbone[k];
        m = m * f.exp_minus[k] * f.backbone[k];
    }
    f_plus = p;
    f_minus = m;
}


bool PreparedStage::unscaled_rows_binned(const MatrixView& x, const binned::BinnedData& data,
                                         double* f_plus, double* f_minus) const {
    const std::size_t n = x.rows, p = features_.size();
    if (data.n != n || data.p != p || x.cols != p || !data.order || data.features.size() != p) return false;
    // table[j][b]: the interval (clamped like unscaled_row's) of every value in
    // bin b. A split s with r sorted values below it (a lower bound) holds a
    // value of sorted rank q exactly when r <= q; with r a bin start, that is
    // the same for the whole bin.
    std::vector<std::vector<std::uint32_t>> table(p);
    // A feature at a time on the pool (each searches its own sorted order);
    // the tables are integers, the same on any thread count.
    std::vector<char> built(p, 0);
    common::parallel_for(p, [&](std::size_t j) {
        const Feature& f = features_[j];
        const std::vector<std::uint32_t>& starts = data.features[j].starts;
        if (starts.size() < 2) return;
        const auto below = grid_tensor::rows_below(*data.order, x, j, f.splits, f.n_splits);
        if (!below) return;
        const std::size_t bins = starts.size() - 1;
        std::vector<std::uint32_t>& t = table[j];
        t.assign(bins + 1, 0);  // first as the number of splits whose first bin is b
        for (const std::size_t r : *below) {
            const auto at = std::lower_bound(starts.begin(), starts.end(), r);
            if (at == starts.end() || *at != r) return;
            ++t[static_cast<std::size_t>(at - starts.begin())];
        }
        std::uint32_t running = 0;
        for (std::size_t b = 0; b < bins; ++b) {
            running += t[b];
            t[b] = static_cast<std::uint32_t>(std::min<std::size_t>(running, f.last));
        }
        t.resize(bins);
        built[j] = 1;
    }, n >= 65536 && !common::in_parallel());
    if (std::find(built.begin(), built.end(), 0) != built.end()) return false;
    auto run = [&](const auto* codes) {
        common::for_rows(n, p, [&](std::size_t i) {
            const auto* c = codes + i * p;
            double fp = lambda_plus_;
            double fm = lambda_minus_;
            for (std::size_t j = 0; j < p; ++j) {
                const Feature& f = features_[j];
                const std::size_t k = table[j][c[j]];
                // The same products in the same order as unscaled_row.
                fp = fp * f.exp_plus[k] * f.backbone[k];
                fm = fm * f.exp_minus[k] * f.backbone[k];
            }
            f_plus[i] = fp;
            f_minus[i] = fm;
        });
    };
    if (data.code_bytes == 1) run(data.codes8.data());
    else if (data.code_bytes == 2) run(data.codes16.data());
    else run(data.codes32.data());
    return true;
}

std::pair<std::vector<double>, std::vector<double>> extract_two_tensor_predictions_unscaled(
    const grid_tensor::GridTensor& tensor, const MatrixView& x, const binned::BinnedData* binned) {
    const PreparedStage prepared(tensor, x.cols);
    std::vector<double> f_plus(x.rows);
    std::vector<double> f_minus(x.rows);
    if (binned && prepared.unscaled_rows_binned(x, *binned, f_plus.data(), f_minus.data()))
        return {std::move(f_plus), std::move(f_minus)};
    common::for_rows(x.rows, x.cols, [&](std::size_t i) { prepared.unscaled_row(x, i, f_plus[i], f_minus[i]); });
    return {std::move(f_plus), std::move(f_minus)};
}

std::vector<double> StagePredictor::predict(const MatrixView& x) const {
    const PreparedStage prepared(*this, x.cols);
    std::vector<double> out(x.rows);
    common::for_rows(x.rows, x.cols, [&](std::size_t i) { out[i] = prepared.predict_row(x, i); });
    return out;
}

}  // namespace orv::stage_predictor
