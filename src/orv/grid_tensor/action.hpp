// Fitting actions proposed by the split strategies and applied by the reducer.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace orv::grid_tensor {

using UpdatePair = std::pair<double, double>;  // (delta+, delta-)

struct SplitAct {
    UpdatePair left_update;
    UpdatePair right_update;
    std::size_t feature = 0;
    double gain = 0.0;
    std::size_t allowed_index = 0;
    std::size_t position = 0;
};

struct MergeAct {
    std::size_t feature = 0;
    double gain = 0.0;
    std::size_t boundary = 0;
    std::size_t position = 0;
};

struct ResplitAct {
    UpdatePair left_update;
    UpdatePair right_update;
    std::size_t feature = 0;
    double gain = 0.0;
    std::size_t boundary = 0;
    std::size_t position = 0;
};

struct ScaleAct {
    double factor = 1.0;
};

struct TerminateAct {
    std::string reason;
};

struct FittingAction;

struct BatchAct {
    std::vector<FittingAction> actions;
};

// Variant order is the discriminant order: Split, Merge, Resplit, Scale, Terminate, Batch.
struct FittingAction {
    std::variant<SplitAct, MergeAct, ResplitAct, ScaleAct, TerminateAct, BatchAct> v;

    FittingAction() = default;
    template <class T>
    FittingAction(T act) : v(std::move(act)) {}  // NOLINT: implicit by design
};

}  // namespace orv::grid_tensor
