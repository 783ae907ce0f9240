/*
 * Carries run database events from the threads of a fit to its logger, through a mutex-guarded
 * queue that both ends hold jointly. A sender is placed in the current slot, try_send_event pushes
 * through it, and drain_logging_events pops the queue and calls the logger method that fits each
 * message. A send through the slot takes the slot lock first and the channel lock second; the
 * receiving side takes the channel lock alone.
 */
#include "orv/run_database/channel.hpp"

#include <deque>
#include <mutex>
#include <type_traits>

#include "orv/common/errors.hpp"
#include "orv/run_database/evo_logger.hpp"

namespace orv::run_database {

struct Channel {
    std::mutex mutex;
    std::deque<LoggingMessage> queue;
    // Goes from true to false and is never set back. It is read and written under mutex, so no
    // message can enter the queue after the receiver has emptied it for good.
    bool receiver_alive = true;
};

EventSender::EventSender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
EventSender::~EventSender() = default;
EventSender::EventSender(EventSender&&) noexcept = default;
EventSender& EventSender::operator=(EventSender&&) noexcept = default;

bool EventSender::send(LoggingMessage message) {
    if (!ch_) return false;
    std::lock_guard<std::mutex> lock(ch_->mutex);
    if (!ch_->receiver_alive) return false;
    ch_->queue.push_back(std::move(message));
    return true;
}

namespace {
void close_channel(const std::shared_ptr<Channel>& ch) {
    if (!ch) return;
    std::deque<LoggingMessage> dropped;
    {
        std::lock_guard<std::mutex> lock(ch->mutex);
        ch->receiver_alive = false;
        dropped.swap(ch->queue);  // freed outside the lock
    }
}
}  // namespace

EventReceiver::EventReceiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
EventReceiver::~EventReceiver() { close_channel(ch_); }
// The move leaves other without a channel, so its destructor closes nothing; make_channel depends
// on this when its temporary receiver moves into the pair.
EventReceiver::EventReceiver(EventReceiver&& other) noexcept : ch_(std::move(other.ch_)) {}
EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
    if (this != &other) {
        close_channel(ch_);
        ch_ = std::move(other.ch_);
    }
    return *this;
}

// An empty result means that nothing is queued right now or that this receiver was moved from; it
// does not tell whether senders remain.
std::optional<LoggingMessage> EventReceiver::try_recv() {
    if (!ch_) return std::nullopt;
    std::lock_guard<std::mutex> lock(ch_->mutex);
    if (ch_->queue.empty()) return std::nullopt;
    LoggingMessage m = std::move(ch_->queue.front());
    ch_->queue.pop_front();
    return m;
}

std::pair<EventSender, EventReceiver> make_channel() {
    auto ch = std::make_shared<Channel>();
    return {EventSender(ch), EventReceiver(ch)};
}

// EVENT_SENDER. std::mutex has no poisoning of its own, so a send that fails
// with an exception while holding it marks the slot, and every later
// operation refuses to trust the slot's contents.
struct SenderSlot : common::EventSlot {
    std::mutex mutex;
    std::optional<EventSender> sender;
    bool poisoned = false;
};

namespace {

SenderSlot& event_sender_slot() {
    // The downcast holds only while each slot made current is a SenderSlot, as it is in
    // FitEventSlot.
    if (common::EventSlot* own = common::current_event_slot()) return static_cast<SenderSlot&>(*own);
    static SenderSlot process_slot;  // created on first use
    return process_slot;
}

std::unique_lock<std::mutex> lock_slot(SenderSlot& slot) {
    std::unique_lock<std::mutex> lock(slot.mutex);
    if (slot.poisoned) throw InternalError("lock poisoned");
    return lock;
}

}  // namespace

FitEventSlot::FitEventSlot() : slot_(std::make_unique<SenderSlot>()), previous_(common::current_event_slot()) {
    common::set_current_event_slot(slot_.get());
}

// Runs before slot_ is freed, so this thread has left the slot by then. Nested objects must end in
// reverse order of creation, or a stale previous_ becomes current.
FitEventSlot::~FitEventSlot() { common::set_current_event_slot(previous_); }

void set_event_sender(EventSender sender) {
    SenderSlot& slot = event_sender_slot();
    // Declared before lock and so destroyed after it: the replaced sender, perhaps the last hold
    // on its channel and the messages queued there, is freed with the slot unlocked.
    std::optional<EventSender> old;
    auto lock = lock_slot(slot);
    old.swap(slot.sender);
    slot.sender.emplace(std::move(sender));
}

void clear_event_sender() {
    SenderSlot& slot = event_sender_slot();
    std::optional<EventSender> old;
    auto lock = lock_slot(slot);
    old.swap(slot.sender);
}

bool is_logging_enabled() {
    SenderSlot& slot = event_sender_slot();
    auto lock = lock_slot(slot);
    return slot.sender.has_value();
}

// False covers both a slot without a sender and a receiver that is gone.
bool try_send_event(LoggingMessage message) {
    SenderSlot& slot = event_sender_slot();
    auto lock = lock_slot(slot);
    if (!slot.sender) return false;
    // Sent under the slot lock so that the sends of all threads enter the
    // channel in one order.
    try {
        return slot.sender->send(std::move(message));
    } catch (...) {
        slot.poisoned = true;
        throw;
    }
}

void drain_logging_events(EventReceiver& receiver, EvoLogger& logger) {
    // try_recv has released the channel lock before the logger runs, so senders can keep queueing
    // meanwhile. Messages sent after the queue is found empty wait for another call.
    while (std::optional<LoggingMessage> next = receiver.try_recv()) {
        std::visit(
            [&logger](auto&& m) {
                using T = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<T, SplitMsg>) {
                    logger.push_split_event(m.epoch, m.tree_id, std::move(m.event));
                } else if constexpr (std::is_same_v<T, ComponentStateMsg>) {
                    logger.push_component_state(m.epoch, m.tree_id, std::move(m.snapshot));
                } else if constexpr (std::is_same_v<T, GridErrorCombinedMsg>) {
                    logger.push_grid_error_combined(m.epoch, m.is_test, m.err);
                } else if constexpr (std::is_same_v<T, GridErrorFittedMsg>) {
                    logger.push_grid_error_fitted(m.epoch, m.tree_id, m.is_test, m.err);
                } else if constexpr (std::is_same_v<T, FComponentStatsMsg>) {
                    logger.push_f_component_stats(m.epoch, m.tree_id, m.iter_no, m.plus, m.minus);
                } else if constexpr (std::is_same_v<T, CombinationChoiceMsg>) {
                    logger.push_combination_choice(m.epoch, m.method, m.best_index, std::move(m.candidates));
                } else if constexpr (std::is_same_v<T, CombinedGridMsg>) {
                    logger.push_combined_grid(std::move(m.snapshot));
                } else {
                    // A type added to LoggingMessage without a branch of its own stops the build
                    // here.
                    static_assert(std::is_same_v<T, EpochScalingMsg>);
                    logger.push_epoch_scaling(m.epoch, m.scaling, m.optimization_epoch);
                }
            },
            *next);
    }
}

}  // namespace orv::run_database
