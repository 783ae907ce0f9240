// The global event slot (EVENT_SENDER) and its unbounded multi-producer,
// single-consumer channel.
#pragma once

#include <memory>
#include <optional>

#include "orv/logging/types.hpp"

namespace orv::logging {

class EvoLogger;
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

void set_event_sender(EventSender sender);
void clear_event_sender();
bool is_logging_enabled();
bool try_send_event(LoggingMessage message);

// Passes every queued message to the logger, in channel order, without waiting.
void drain_logging_events(EventReceiver& receiver, EvoLogger& logger);

}  // namespace orv::logging
