#include "orv/forest/orv.hpp"

#include <cstddef>

#include "orv/common/threads.hpp"

namespace orv::forest {

std::vector<double> ORV::predict(const MatrixView& x) const {
    std::vector<stage_predictor::PreparedStage> prepared;
    prepared.reserve(stages.size());
    for (const auto& stage : stages) prepared.emplace_back(stage, x.cols);
    std::vector<double> out(x.rows, 0.0);
    // Each row sums its stages in stage order, as a stage-by-stage pass would,
    // so the result does not depend on how rows are shared among threads.
    const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(x.rows);
#pragma omp parallel for schedule(static, 1024) num_threads(common::fit_threads()) \
    if (common::predict_in_parallel(x.rows, x.cols * prepared.size()))
    for (std::ptrdiff_t ii = 0; ii < n; ++ii) {
        const std::size_t i = static_cast<std::size_t>(ii);
        double sum = 0.0;
        for (const auto& stage : prepared) sum += stage.predict_row(x, i);
        out[i] = sum;
    }
    return out;
}

}  // namespace orv::forest
