// Thread-local context of a fit: the epoch and tree that tag run database
// events, the fit's event slot and its cancel token. It lives on the lowest
// floor because the thread pool carries it to the threads that run a fit's
// work; what an event slot holds is the run database's business.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "orv/common/cancel.hpp"

namespace orv::common {

std::optional<std::uint64_t> current_epoch();
std::optional<std::uint64_t> current_tree_id();
void set_epoch(std::optional<std::uint64_t> e);
void set_tree_id(std::optional<std::uint64_t> t);

// The event slot of the fit this thread works for; null means the
// process-wide slot. Each fit installs its own, so concurrent fits never see
// each other's events. The run database's slot (run_database/channel.hpp)
// derives from this empty base; this floor only passes the pointer along.
struct EventSlot {
protected:
    EventSlot() = default;
    ~EventSlot() = default;
};
EventSlot* current_event_slot();
void set_current_event_slot(EventSlot* slot);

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
        return JobContext(current_epoch(), current_event_slot(), current_cancel_token());
    }

    // Runs body inside the captured context with TREE_ID = tree; the epoch and
    // tree are cleared afterwards, the slot and token restored.
    template <class F>
    decltype(auto) run_tree(std::uint64_t tree, F&& body) const {
        struct RestoreSlot {
            EventSlot* previous = current_event_slot();
            ~RestoreSlot() { set_current_event_slot(previous); }
        } restore_slot;
        set_current_event_slot(slot_);
        CancelScope cancel(token_);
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
    JobContext(std::optional<std::uint64_t> epoch, EventSlot* slot, const CancelToken* token)
        : epoch_(epoch), slot_(slot), token_(token) {}

    std::optional<std::uint64_t> epoch_;
    EventSlot* slot_;
    const CancelToken* token_;
};

}  // namespace orv::common
