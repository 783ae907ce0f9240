// The stages of a model made ready for evaluating many rows with one interval
// search per feature instead of one per stage and feature.
//
// Per feature, the union of every stage's splits cuts the line into cells; a
// stage's interval is the same for every value of a cell, so per stage and
// feature a table maps the cell to the interval. A row is then searched once
// per feature, and each stage reads a table and the interval's factors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::forest {

class PreparedModel {
public:
    // Stages of `cols` features each (the caller checked the width). Throws
    // the InternalError of stage_predictor::PreparedStage for a tensor whose
    // lists cannot be read at that width.
    PreparedModel(const std::vector<stage_predictor::StagePredictor>& stages, std::size_t cols);

    std::size_t n_stages() const { return stages_.size(); }
    std::size_t n_features() const { return cells_.size(); }

    // The cell of v on feature j: the number of union splits <= v; NaN has
    // a cell of its own after those (where a stage's interval is its missing
    // cell, or interval 0 for a stage without missing cells).
    std::uint32_t cell(std::size_t j, double v) const {
        const auto& u = cells_[j];
        if (v != v) return static_cast<std::uint32_t>(u.size() + 1);
        if (u.empty()) return 0;
        return static_cast<std::uint32_t>(stage_predictor::upper_bound_index(u.data(), u.size(), v));
    }

    // Interval of stage s on feature j for v, whose cell is c: clamped to the
    // stage's last interval, the interval PreparedStage would use.
    std::size_t interval(std::size_t s, std::size_t j, std::uint32_t c, double v) const {
        const Feature& f = stages_[s].features[j];
        if (f.table != kSearch) return table_[f.table + c];
        return search(f, v);
    }

    // e^d, e^-d and b of stage s's intervals on feature j, and its lambdas and
    // weights (the weights of a prediction: 1 and 0 for a stage without).
    double exp_plus(std::size_t s, std::size_t j, std::size_t k) const { return stages_[s].features[j].packed[3 * k]; }
    double exp_minus(std::size_t s, std::size_t j, std::size_t k) const {
        return stages_[s].features[j].packed[3 * k + 1];
    }
    double backbone(std::size_t s, std::size_t j, std::size_t k) const {
        return stages_[s].features[j].packed[3 * k + 2];
    }
    double lambda_plus(std::size_t s) const { return stages_[s].lambda_plus; }
    double lambda_minus(std::size_t s) const { return stages_[s].lambda_minus; }

    // The cells of rows [first, first + count) of x, feature-major:
    // out[j * count + r].
    void cells_of(const MatrixView& x, std::size_t first, std::size_t count, std::uint32_t* out) const;

    // lambda+ prod e^d b and lambda- prod e^-d b of stage s for those rows,
    // the products of PreparedStage::unscaled_row in its order. cells[j *
    // stride + r] is the cell of row first + r on feature j.
    void unscaled_block(std::size_t s, const MatrixView& x, std::size_t first, std::size_t count,
                        const std::uint32_t* cells, std::size_t stride, double* f_plus, double* f_minus) const;

    // The model's prediction of every row of x (x.cols == n_features()): the
    // bits of summing PreparedStage::predict_row in stage order, in blocks of
    // rows on the pool's threads.
    void predict(const MatrixView& x, double* out) const;

    // Bytes held by the tables and factors.
    std::size_t memory_bytes() const;

private:
    static constexpr std::size_t kSearch = static_cast<std::size_t>(-1);
    struct Feature {
        std::size_t table = kSearch;  // offset in table_, or kSearch: bisect the stage's own splits
        std::vector<double> splits;   // kept for kSearch only
        std::size_t last = 0;
        std::size_t nan_index = 0;   // NaN's interval: the missing cell (last + 1) or 0
        std::vector<double> packed;  // e^d, e^-d, b of each interval side by side: one line per read
    };
    struct Stage {
        double lambda_plus, lambda_minus, weight_plus, weight_minus;
        std::vector<Feature> features;
    };
    static std::size_t search(const Feature& f, double v) {
        if (v != v) return f.nan_index;
        std::size_t k = 0;
        if (!f.splits.empty() && v == v) k = stage_predictor::upper_bound_index(f.splits.data(), f.splits.size(), v);
        return k < f.last ? k : f.last;
    }

    std::vector<std::vector<double>> cells_;  // per feature, the ascending distinct union splits
    std::vector<Stage> stages_;
    std::vector<std::uint16_t> table_;
};

}  // namespace orv::forest
