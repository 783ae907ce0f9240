/*
 * Keeps the epoch, tree id and event slot per thread, so a new thread starts with all three unset.
 */
#include "orv/logging/context.hpp"

namespace orv::logging {

namespace {
thread_local std::optional<std::uint64_t> EPOCH;
thread_local std::optional<std::uint64_t> TREE_ID;
// A plain pointer that does not own the slot, which must outlive its installation here.
thread_local SenderSlot* CURRENT_SLOT = nullptr;
}  // namespace

std::optional<std::uint64_t> current_epoch() { return EPOCH; }
std::optional<std::uint64_t> current_tree_id() { return TREE_ID; }
void set_epoch(std::optional<std::uint64_t> e) { EPOCH = e; }
void set_tree_id(std::optional<std::uint64_t> t) { TREE_ID = t; }
SenderSlot* current_sender_slot() { return CURRENT_SLOT; }
void set_current_sender_slot(SenderSlot* slot) { CURRENT_SLOT = slot; }

}  // namespace orv::logging
