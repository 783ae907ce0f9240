// The event slot (EVENT_SENDER) of a fit and its unbounded multi-producer,
// single-consumer channel of run database events. Each boosted fit owns a slot (FitEventSlot) that is
// current on its thread and on the worker threads running its tree jobs; a
// thread outside any fit uses the process-wide slot.
#pragma once

#include <memory>
#include <optional>

#include "orv/common/fit_context.hpp"
#include "orv/run_database/events.hpp"

namespace orv::run_database {

class EvoLogger;
struct SenderSlot;
struct Channel;  // shared by the sending and receiving ends

class EventSender {
public:
    explicit EventSender(std::shared_ptr<Channel> ch);
    ~EventSender();
    EventSender(EventSender&&) noexcept;
    EventSender& operator=(EventSender&&) noexcept;
    EventSender(const EventSender&) = delete;
    EventSender& operator=(const EventSender&) = delete;
    bool send(LoggingMessage message);  // false when the receiver is gone
private:
    std::shared_ptr<Channel> ch_;
};

class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<Channel> ch);
    ~EventReceiver();  // marks the channel as closed for senders
    EventReceiver(EventReceiver&&) noexcept;
    EventReceiver& operator=(EventReceiver&&) noexcept;
    EventReceiver(const EventReceiver&) = delete;
    EventReceiver& operator=(const EventReceiver&) = delete;
    std::optional<LoggingMessage> try_recv();  // never waits
private:
    std::shared_ptr<Channel> ch_;
};

std::pair<EventSender, EventReceiver> make_channel();

// An empty event slot owned by one fit, current on this thread while the
// object lives (the previous slot is restored afterwards).
class FitEventSlot {
public:
    FitEventSlot();
    ~FitEventSlot();
    FitEventSlot(const FitEventSlot&) = delete;
    FitEventSlot& operator=(const FitEventSlot&) = delete;

private:
    std::unique_ptr<SenderSlot> slot_;
    common::EventSlot* previous_;
};

// These act on this thread's current slot (common/fit_context.hpp).

void set_event_sender(EventSender sender);
void clear_event_sender();
bool is_logging_enabled();
bool try_send_event(LoggingMessage message);

// Passes every queued message to the logger, in channel order, without waiting.
void drain_logging_events(EventReceiver& receiver, EvoLogger& logger);

}  // namespace orv::run_database
