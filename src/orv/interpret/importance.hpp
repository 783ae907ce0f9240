// Stage weights and feature importance of a fitted model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "orv/common/matrix.hpp"
#include "orv/forest/prepared.hpp"
#include "orv/stage_predictor/stage_predictor.hpp"

namespace orv::interpret {

using Stages = std::vector<stage_predictor::StagePredictor>;

// Helpers shared by the interpretation units (importance, ice, partial_dependence).
namespace detail {

// A loaded model may carry contradictory lengths. Throws InternalError unless
// every per-feature list of the tensor can be read for each of its features
// with the interval clamped to the backbone list: backbone and tilt lists for
// every feature, each backbone list non-empty, each tilt list at least as long.
void check_tensor_lists(const grid_tensor::GridTensor& tensor, std::size_t stage);

// Interval of v on feature j, clamped to the last backbone value; a NaN of a
// tensor with missing cells gets the missing cell, the index one past the
// backbone list (read it with backbone_at and tilt_at). Only valid after
// check_tensor_lists and for j < tensor.n_features().
inline std::size_t clamped_interval(const grid_tensor::GridTensor& tensor, std::size_t j, double v) {
    const std::size_t last = tensor.backbone_values[j].size() - 1;
    if (v != v && tensor.has_missing_cells()) return last + 1;
    const std::size_t k = grid_tensor::interval_index(tensor.splits[j], v);
    return k < last ? k : last;
}

// The values of cell k of feature j: an interval, or the missing cell.
inline double backbone_at(const grid_tensor::GridTensor& tensor, std::size_t j, std::size_t k) {
    const auto& b = tensor.backbone_values[j];
    return k < b.size() ? b[k] : tensor.missing_backbone[j];
}
inline double tilt_at(const grid_tensor::GridTensor& tensor, std::size_t j, std::size_t k) {
    return k < tensor.backbone_values[j].size() ? tensor.tilt_values[j][k] : tensor.missing_tilt[j];
}

// The stages prepared for x's width and the cell of every row of x on every
// feature, so each stage reads its intervals from tables (after the checks
// of the caller: check_tensor_lists on every stage).
struct PreparedRows {
    PreparedRows(const Stages& stages, const MatrixView& x);
    // Stage s's interval of row i on feature j: clamped_interval's.
    std::size_t interval(std::size_t s, std::size_t j, std::size_t i) const {
        return model.interval(s, j, cells[j * rows + i], x(i, j));
    }
    forest::PreparedModel model;
    MatrixView x;
    std::size_t rows;
    std::vector<std::uint32_t> cells;  // feature-major: cells[j * rows + i]
};

// a * b * c as an element count; ValueError when it does not fit in memory
// addressing (strided inputs can claim huge shapes without owning the memory).
std::size_t checked_count(std::size_t a, std::size_t b, std::size_t c);

}  // namespace detail

// (B, D), each S x p. ValueError "Feature dimension mismatch: ..." first.
std::pair<Matrix, Matrix> compute_per_stage_feature_importance_internal(const Stages& stages, const MatrixView& data_x);

// omega, length S. ValueError "Model has no stages".
std::vector<double> compute_stage_weights(const Stages& stages, const MatrixView& data_x);

struct AggregatedImportance {
    std::vector<double> backbone;       // I_b, length p
    std::vector<double> tilt;           // I_d, length p
    std::vector<double> stage_weights;  // omega, length S
};
AggregatedImportance compute_aggregated_feature_importance(const Stages& stages, const MatrixView& data_x);

struct CombinedImportance {
    std::vector<double> combined;  // I = I_b + gamma * I_d
    std::vector<double> backbone;
    std::vector<double> tilt;
};
CombinedImportance compute_combined_feature_importance(const Stages& stages, const MatrixView& data_x,
                                                       std::optional<double> gamma);

}  // namespace orv::interpret
