/*
 * Holds the three values in thread-local storage, absent or null on each new thread until set
 * there; the slot is kept as a bare pointer, so it must outlive its installation.
 */
#include "orv/common/fit_context.hpp"

namespace orv::common {

namespace {
thread_local std::optional<std::uint64_t> EPOCH;
thread_local std::optional<std::uint64_t> TREE_ID;
thread_local EventSlot* CURRENT_SLOT = nullptr;
}  // namespace

std::optional<std::uint64_t> current_epoch() { return EPOCH; }
std::optional<std::uint64_t> current_tree_id() { return TREE_ID; }
void set_epoch(std::optional<std::uint64_t> e) { EPOCH = e; }
void set_tree_id(std::optional<std::uint64_t> t) { TREE_ID = t; }
EventSlot* current_event_slot() { return CURRENT_SLOT; }
void set_current_event_slot(EventSlot* slot) { CURRENT_SLOT = slot; }

}  // namespace orv::common
