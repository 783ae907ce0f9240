// Thread-local context of a fit: the epoch and tree that tag telemetry events,
// the fit's event slot and its cancel token.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "orv/common/cancel.hpp"

namespace orv::logging {

std::optional<std::uint64_t> current_epoch();
std::optional<std::uint64_t> current_tree_id();
void set_epoch(std::optional<std::uint64_t> e);
void set_tree_id(std::optional<std::uint64_t> t);

// The event slot (manager.hpp) of the fit this thread works for; null means
// the process-wide slot. Each fit installs its own, so concurrent fits never
// see each other's events.
struct SenderSlot;
SenderSlot* current_sender_slot();
void set_current_sender_slot(SenderSlot* slot);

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

// What a tree job on a worker thread needs from the fitting thread: its epoch,
// its event slot and its cancel token. Captured once on the fitting thread
// before the jobs start, since worker threads do not see its thread-locals.
class JobContext {
public:
    static JobContext capture() {
        return JobContext(current_epoch(), current_sender_slot(), common::current_cancel_token());
    }

    // Runs body inside the captured context with TREE_ID = tree; the epoch and
    // tree are cleared afterwards, the slot and token restored.
    template <class F>
    decltype(auto) run_tree(std::uint64_t tree, F&& body) const {
        struct RestoreSlot {
            SenderSlot* previous = current_sender_slot();
            ~RestoreSlot() { set_current_sender_slot(previous); }
        } restore_slot;
        set_current_sender_slot(slot_);
        common::CancelScope cancel(token_);
        if (epoch_) return with_epoch(*epoch_, [&]() -> decltype(auto) { return with_tree_id(tree, body); });
        return with_tree_id(tree, body);
    }

    // The fitting thread may run jobs itself, and each job clears the epoch
    // when it ends: this puts the fitting thread's epoch back.
    void restore_caller() const {
        set_epoch(epoch_);
        set_tree_id(std::nullopt);
    }

    std::optional<std::uint64_t> epoch() const { return epoch_; }

private:
    JobContext(std::optional<std::uint64_t> epoch, SenderSlot* slot, const common::CancelToken* token)
        : epoch_(epoch), slot_(slot), token_(token) {}

    std::optional<std::uint64_t> epoch_;
    SenderSlot* slot_;
    const common::CancelToken* token_;
};

}  // namespace orv::logging
