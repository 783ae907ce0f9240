/*
 * Turns a fitted stage into one row for the run database. The stage's combined tensor is first
 * serialized to a JSON string, then packed with the stage's weights, the epoch and the per-sample
 * vectors into a message that is handed to the sender. Nothing is kept between calls.
 */
#include "orv/forest/grid_snapshot.hpp"

#include <cstdint>
#include <utility>

#include "orv/common/json.hpp"
#include "orv/run_database/events.hpp"
#include "orv/run_database/send.hpp"

namespace orv::forest {

// Keys are emitted by hand in alphabetical order, so a new key belongs at its sorted place; the
// optional missing keys therefore sit between lambda_plus and splits, making ten keys instead of
// seven.
std::string grid_json(const grid_tensor::GridTensor& tensor) {
    json::Writer w;
    auto nested = [&w](const std::vector<std::vector<double>>& lists) {
        w.begin_array();
        for (const auto& l : lists) w.values(l);
        w.end_array();
    };
    w.begin_object();
    w.key("backbone_values");
    nested(tensor.backbone_values);
    w.key("grid_values");
    nested(tensor.get_mean_factor());
    w.key("intervals").begin_array();
    for (const auto& feature : tensor.intervals) {
        w.begin_array();
        // Each interval becomes a two-element array, lower bound first, nested per feature.
        for (const auto& [lo, hi] : feature) w.begin_array().value(lo).value(hi).end_array();
        w.end_array();
    }
    w.end_array();
    w.key("lambda_minus").value(tensor.lambda_minus);
    w.key("lambda_plus").value(tensor.lambda_plus);
    // The missing cells (training rows, backbone, tilt), only where there are
    // some: documents of other fits keep their form.
    if (tensor.has_missing_cells()) {
        w.key("missing_backbone").values(tensor.missing_backbone);
        w.key("missing_counts").begin_array();
        for (std::uint64_t c : tensor.missing_counts) w.value(c);
        w.end_array();
        w.key("missing_tilt").values(tensor.missing_tilt);
    }
    w.key("splits");
    nested(tensor.splits);
    w.key("tilt_values");
    nested(tensor.tilt_values);
    w.end_object();
    return w.take();
}

void log_combined_grid_snapshot(const stage_predictor::StagePredictor& stage, std::uint64_t epoch,
                                std::vector<double> f_plus, std::vector<double> f_minus) {
    run_database::CombinedGridSnapshot snap;
    snap.energy = stage.energy;
    // The row's general scaling repeats the plus side; the minus side appears only in
    // scaling_minus.
    snap.scaling = stage.scaling_plus;
    snap.scaling_plus = stage.scaling_plus;
    snap.scaling_minus = stage.scaling_minus;
    // Only the combined tensor is stored, not the stage's individual grid_tensors.
    snap.grid_json = grid_json(stage.primary_grid_tensor);
    snap.f_plus = std::move(f_plus);
    snap.f_minus = std::move(f_minus);
    snap.epoch = epoch;
    run_database::send_message(run_database::CombinedGridMsg{std::move(snap)});
}

}  // namespace orv::forest
