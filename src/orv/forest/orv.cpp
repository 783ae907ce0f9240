#include "orv/forest/orv.hpp"

namespace orv::forest {

std::vector<double> ORV::predict(const MatrixView& x) const {
    std::vector<double> out(x.rows, 0.0);
    for (const auto& stage : stages) {
        const std::vector<double> part = stage.predict(x);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += part[i];
    }
    return out;
}

}  // namespace orv::forest
