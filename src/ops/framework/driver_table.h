// How a remote operation's driver, on the client's side or the serving side, answers the session's callback table:
// every callback makes one call on the driver behind the table's context, and an exception goes back to the session
// as a heap object (status 128). The entries that every driver answers alike are bound here; each driver then sets
// its own message entries, most of them through message_entry.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "base/exception.h"
#include "proto/session/driver_callback_table.h"
#include "proto/session/operation_manager.h"
#include "runtime/text.h"

namespace kyv::ops::driver_table {

// Runs `body` on the Driver behind `context`; its exceptions are raised in the name of the driver's class.
template <class Driver, class Body>
std::int32_t guarded(void* context, proto::KyvpDriverError* error, Body&& body) {
    if (context == nullptr || error == nullptr) return proto::driver_status::null_argument;
    const std::wstring_view owner = Driver::class_name;
    try {
        std::forward<Body>(body)(*static_cast<Driver*>(context));
        return proto::driver_status::done;
    } catch (const ivra::IvraException& e) {
        // NOLINTNEXTLINE(bugprone-throw-keyword-missing): handed to the session, which deletes it
        *error = new KyvpException(std::wstring(owner), e);
    } catch (const std::exception& e) {
        // NOLINTNEXTLINE(bugprone-throw-keyword-missing): handed to the session, which deletes it
        *error = new KyvpException(std::wstring(owner), ivra::text::from_system(e.what()), Reason::none);
    }
    return proto::driver_status::raised;
}

// A message entry that the driver does not answer.
inline std::int32_t unhandled_msg(void* context, const proto::Msg*, proto::KyvpDriverError* error) {
    return context == nullptr || error == nullptr ? proto::driver_status::null_argument
                                                  : proto::driver_status::missing_callback;
}

// A message entry that hands the message to `handle` on the driver.
template <class Driver, void (Driver::*handle)(const proto::msg::KyvpMessage&)>
std::int32_t message_entry(void* context, const proto::Msg* message, proto::KyvpDriverError* error) {
    if (message == nullptr || !*message) return proto::driver_status::null_argument;
    return guarded<Driver>(context, error, [&](Driver& d) { (d.*handle)(**message); });
}

// The signal entry: the driver's signal_received gets the signal's reason, 0 for a signal without one.
template <class Driver>
std::int32_t signal_entry(void* context, const proto::Msg* message, proto::KyvpDriverError* error) {
    if (message == nullptr || !*message) return proto::driver_status::null_argument;
    return guarded<Driver>(context, error, [&](Driver& d) {
        d.signal_received((*message)->header.reset ? (*message)->header.reset->value : 0);
    });
}

// A notice of a transfer unit size that the driver takes with nothing to do.
template <class Driver>
std::int32_t unit_size_ignored(void* context, const proto::evt::KyvpTxUnitSizeEvent*, proto::KyvpDriverError* error) {
    return guarded<Driver>(context, error, [](Driver&) {});
}

// The context, the two queries, the end of the transport, the finish, the next messages and the wait; every
// complete entry answered with nothing to do, an event the session's event thread has handled let go (the thread
// owns it), every notify and fail entry unhandled.
template <class Driver>
void bind_common_entries(proto::KyvpDriverCallbackTable& table, Driver& driver) {
    table.context = &driver;
    table.is_send_finished = [](void* c, bool* answer, proto::KyvpDriverError* e) {
        if (answer == nullptr) return proto::driver_status::null_argument;
        return guarded<Driver>(c, e, [&](Driver& d) { *answer = d.is_send_finished(); });
    };
    table.is_op_finished = [](void* c, bool* answer, proto::KyvpDriverError* e) {
        if (answer == nullptr) return proto::driver_status::null_argument;
        return guarded<Driver>(c, e, [&](Driver& d) { *answer = d.is_completed(); });
    };
    table.no_transport_work_anymore = [](void* c, proto::KyvpDriverError* e) {
        return guarded<Driver>(c, e, [](Driver& d) { d.on_transport_failure(); });
    };
    table.finish_op = [](void* c, proto::KyvpDriverError* e) {
        return guarded<Driver>(c, e, [](Driver& d) { d.set_completed(); });
    };
    table.next_msgs = [](void* c, proto::Msg* slots, bool*, proto::KyvpDriverError* e) {
        if (slots == nullptr) return proto::driver_status::null_argument;
        return guarded<Driver>(c, e, [&](Driver& d) { d.next_msgs(slots); });
    };
    table.wait_for_msgs = [](void* c, std::uint32_t usec, proto::KyvpDriverError* e) {
        return guarded<Driver>(c, e, [&](Driver& d) { d.wait_for_msgs(usec); });
    };
    for (auto& n : table.notify) n = unhandled_msg;
    for (auto& n : table.complete)
        n = [](void* c, const proto::Msg*, proto::KyvpDriverError* e) { return guarded<Driver>(c, e, [](Driver&) {}); };
    for (auto& n : table.fail) n = unhandled_msg;
    table.complete_event = [](void* c, proto::evt::KyvpEvent*, proto::KyvpDriverError* e) {
        return guarded<Driver>(c, e, [](Driver&) {});
    };
}

}  // namespace kyv::ops::driver_table
