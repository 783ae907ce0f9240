// Thread-local epoch and tree context that tags telemetry events.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace orv::logging {

std::optional<std::uint64_t> current_epoch();
std::optional<std::uint64_t> current_tree_id();
void set_epoch(std::optional<std::uint64_t> e);
void set_tree_id(std::optional<std::uint64_t> t);

// Sets the value, runs body, then clears it (to absent, not to the earlier
// value), also when body throws.
template <class F>
decltype(auto) with_epoch(std::uint64_t e, F&& body) {
    struct Reset { ~Reset() { set_epoch(std::nullopt); } } reset;
    set_epoch(e);
    return std::forward<F>(body)();
}

template <class F>
decltype(auto) with_tree_id(std::uint64_t t, F&& body) {
    struct Reset { ~Reset() { set_tree_id(std::nullopt); } } reset;
    set_tree_id(t);
    return std::forward<F>(body)();
}

}  // namespace orv::logging
