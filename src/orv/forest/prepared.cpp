/*
 * Evaluates a model's stages over many rows, replacing most split searches with table lookups. The
 * constructor computes each stage's interval factors, merges the splits of each feature into one
 * sorted union, and then fills a shared table from union cell to stage interval. Features whose
 * splits cannot be tabulated keep them and are bisected instead. predict works through blocks of
 * rows: cells_of locates the values, unscaled_block multiplies up one stage at a time, and the
 * weighted results are summed. The evaluating methods only read the members, so blocks can run on
 * several threads without locking.
 */
#include "orv/forest/prepared.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "orv/common/thread_pool.hpp"

namespace orv::forest {

namespace {

// A table holds intervals as 16 bits, and the union needs ordered splits;
// anything else is bisected per stage, as before.
bool tabulable(const std::vector<double>& splits, std::size_t intervals) {
    // The limit itself is allowed: with 65535 intervals the missing cell has index 65535, which
    // still fits 16 bits.
    if (intervals > std::numeric_limits<std::uint16_t>::max()) return false;
    for (std::size_t k = 0; k < splits.size(); ++k) {
        // NaN needs its own test, because it compares false with everything and would pass the
        // order test below.
        if (std::isnan(splits[k])) return false;
        if (k > 0 && splits[k] < splits[k - 1]) return false;
    }
    return true;
}

// Rows per unit of parallel work; it also bounds the scratch buffers each block allocates in
// predict.
constexpr std::size_t kBlock = 256;

}  // namespace

// Works in two passes, since a table can only be sized and filled once the splits of all stages
// have been merged.
PreparedModel::PreparedModel(const std::vector<stage_predictor::StagePredictor>& stages, std::size_t cols) {
    cells_.resize(cols);
    stages_.resize(stages.size());
    for (std::size_t s = 0; s < stages.size(); ++s) {
        const auto& stage = stages[s];
        const auto& t = stage.primary_grid_tensor;
        // Checks every list the row loops read, with the messages of a prediction.
        const stage_predictor::PreparedStage checked(stage, cols);
        Stage& out = stages_[s];
        out.lambda_plus = t.lambda_plus;
        out.lambda_minus = t.lambda_minus;
        out.weight_plus = stage.weight_plus();
        out.weight_minus = stage.weight_minus();
        out.features.resize(cols);
        for (std::size_t j = 0; j < cols; ++j) {
            Feature& f = out.features[j];
            const auto& bj = t.backbone_values[j];
            const auto& dj = t.tilt_values[j];
            f.last = bj.size() - 1;
            const bool missing = t.has_missing_cells();
            f.nan_index = missing ? bj.size() : 0;
            // Three doubles per interval, plus three for the missing cell if there is one: 5
            // intervals and a missing cell take 18.
            f.packed.resize(3 * (bj.size() + (missing ? 1 : 0)));
            for (std::size_t k = 0; k < bj.size(); ++k) {
                // The exponentials are taken once here, so evaluating a row only multiplies.
                f.packed[3 * k] = std::exp(dj[k]);
                f.packed[3 * k + 1] = std::exp(-dj[k]);
                f.packed[3 * k + 2] = bj[k];
            }
            // The missing cell goes right after the last interval, at the index nan_index holds,
            // so NaN rows read their factors like any other row.
            if (missing) {
                f.packed[3 * bj.size()] = std::exp(t.missing_tilt[j]);
                f.packed[3 * bj.size() + 1] = std::exp(-t.missing_tilt[j]);
                f.packed[3 * bj.size() + 2] = t.missing_backbone[j];
            }
            const auto& sj = t.splits[j];
            if (tabulable(sj, bj.size())) {
                f.table = 0;  // set below, once the union is known
                cells_[j].insert(cells_[j].end(), sj.begin(), sj.end());
            } else {
                f.splits = sj;
            }
        }
    }
    for (auto& u : cells_) {
        // Sorting has to come first, as std::unique only drops equal neighbours.
        std::sort(u.begin(), u.end());
        // Equal values (0.0 and -0.0 among them) bound the same cell.
        u.erase(std::unique(u.begin(), u.end(), [](double a, double b) { return a == b; }), u.end());
        u.shrink_to_fit();
    }
    std::size_t size = 0;
    // A union of u splits makes u + 1 cells, and NaN's cell brings each table to u + 2 entries.
    for (const Stage& st : stages_)
        for (std::size_t j = 0; j < cols; ++j)
            if (st.features[j].table != kSearch) size += cells_[j].size() + 2;
    table_.resize(size);
    std::size_t at = 0;
    for (std::size_t s = 0; s < stages.size(); ++s) {
        for (std::size_t j = 0; j < cols; ++j) {
            Feature& f = stages_[s].features[j];
            if (f.table == kSearch) continue;
            f.table = at;
            // Cell c > 0 holds the values from union split c - 1 up to the next
            // one: the stage's interval there is its number of splits <= that split.
            const auto& sj = stages[s].primary_grid_tensor.splits[j];
            const auto& u = cells_[j];
            // Both lists ascend, so `below` only moves forward and one merge pass fills the table.
            // With union {1, 2, 3} and stage splits {2}, the entries are 0, 0, 1, 1, followed by
            // NaN's.
            std::size_t below = 0;
            table_[at] = 0;
            for (std::size_t c = 1; c <= u.size(); ++c) {
                while (below < sj.size() && sj[below] <= u[c - 1]) ++below;
                // The clamp keeps the index on an existing interval when the stage has as many
                // splits as intervals or more.
                table_[at + c] = static_cast<std::uint16_t>(std::min(below, f.last));
            }
            table_[at + u.size() + 1] = static_cast<std::uint16_t>(f.nan_index);  // NaN's cell
            at += u.size() + 2;
        }
    }
}

// One search per row and feature serves all stages. Stages that bisect a feature themselves ignore
// its cells.
void PreparedModel::cells_of(const MatrixView& x, std::size_t first, std::size_t count, std::uint32_t* out) const {
    for (std::size_t j = 0; j < cells_.size(); ++j)
        for (std::size_t r = 0; r < count; ++r) out[j * count + r] = cell(j, x(first + r, j));
}

// Overwrites f_plus and f_minus with the stage's products, before its weights are applied.
// `stride` is the row count the cells were laid out with, and may exceed `count` when only part of
// them is evaluated.
void PreparedModel::unscaled_block(std::size_t s, const MatrixView& x, std::size_t first, std::size_t count,
                                   const std::uint32_t* cells, std::size_t stride, double* f_plus,
                                   double* f_minus) const {
    const Stage& st = stages_[s];
    for (std::size_t r = 0; r < count; ++r) {
        f_plus[r] = st.lambda_plus;
        f_minus[r] = st.lambda_minus;
    }
    for (std::size_t j = 0; j < st.features.size(); ++j) {
        const Feature& f = st.features[j];
        const double* q = f.packed.data();
        // Multiplication order is PreparedStage's: reordering changes the last bits.
        if (f.table != kSearch) {
            const std::uint16_t* table = table_.data() + f.table;
            const std::uint32_t* c = cells + j * stride;
            for (std::size_t r = 0; r < count; ++r) {
                const double* a = q + 3 * std::size_t{table[c[r]]};
                f_plus[r] = f_plus[r] * a[0] * a[2];
                f_minus[r] = f_minus[r] * a[1] * a[2];
            }
        } else {
            // The union lacks this stage's splits, so the cell says nothing about its interval and
            // the value itself is searched.
            for (std::size_t r = 0; r < count; ++r) {
                const double* a = q + 3 * search(f, x(first + r, j));
                f_plus[r] = f_plus[r] * a[0] * a[2];
                f_minus[r] = f_minus[r] * a[1] * a[2];
            }
        }
    }
}

void PreparedModel::predict(const MatrixView& x, double* out) const {
    const std::size_t n = x.rows, p = cells_.size();
    // Rounds up: 600 rows make 3 blocks, the last with 88 rows, and no rows make none.
    const std::size_t blocks = (n + kBlock - 1) / kBlock;
    // The added 1 keeps the work per row above zero for a model without stages or features.
    const bool parallel = common::rows_worth_parallel(n, p * stages_.size() + 1);
    common::parallel_for(
        blocks,
        [&](std::size_t b) {
            const std::size_t first = b * kBlock;
            const std::size_t count = std::min(kBlock, n - first);
            // The buffers belong to the block and each block writes its own range of `out`, so
            // threads never write to the same element.
            std::vector<std::uint32_t> cells(p * count);
            std::vector<double> sum(count, 0.0), fp(count), fm(count);
            cells_of(x, first, count, cells.data());
            for (std::size_t s = 0; s < stages_.size(); ++s) {
                unscaled_block(s, x, first, count, cells.data(), count, fp.data(), fm.data());
                // The minus part enters negated, so a stage adds weight_plus * f+ - weight_minus *
                // f-. No base score is held here, so `out` receives the sum of the stages alone.
                const double sp = stages_[s].weight_plus, sm = stages_[s].weight_minus;
                // Each row sums its stages in stage order, whatever the blocks.
                for (std::size_t r = 0; r < count; ++r) sum[r] += sp * fp[r] + sm * (-fm[r]);
            }
            std::copy(sum.begin(), sum.end(), out + first);
        },
        parallel);
}

// Counts the elements in use, not spare vector capacity or the Stage and Feature structs
// themselves.
std::size_t PreparedModel::memory_bytes() const {
    std::size_t bytes = table_.size() * sizeof(std::uint16_t);
    for (const auto& u : cells_) bytes += u.size() * sizeof(double);
    for (const Stage& st : stages_)
        for (const Feature& f : st.features)
            bytes += (f.splits.size() + f.packed.size()) * sizeof(double);
    return bytes;
}

}  // namespace orv::forest
