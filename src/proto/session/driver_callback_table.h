// The one door between a session and an operation's driver: a record of 44 pointer-sized entries. Position 0 is
// the driver's context (its session adapter), handed back as the first argument of every callback; positions 1-43
// are the callbacks, grouped by message kind in the order Request, Response, file request, data chunk, file
// response, file sync request, file sync response, text block, signal. The session never calls the reserved
// positions, nor the Response entries (11, 23, 35): Responses reach the operation handler itself.
//
// Every callback returns a driver status: 0 done; 128 the driver raised, and hands its exception (a heap object the
// session deletes) back through the last argument; 129 a null context or out-parameter. A null entry answers 127.
#pragma once

#include <cstdint>
#include <memory>

#include "proto/session/message_slots.h"
#include "proto/session/session_event.h"
#include "runtime/exception.h"

namespace kyv::proto {

extern "C" {
using KyvpDriverError = ivra::IvraException*;
using KyvpQueryCallback = std::int32_t (*)(void* context, bool* answer, KyvpDriverError* error);
using KyvpPlainCallback = std::int32_t (*)(void* context, KyvpDriverError* error);
// Nine message slots in the driver's order: Request, Response, file request, file response, file sync request,
// file sync response, data chunk, text block, signal.
using KyvpNextMsgsCallback = std::int32_t (*)(void* context, Msg* slots, bool* short_recv_timeout,
                                              KyvpDriverError* error);
using KyvpWaitCallback = std::int32_t (*)(void* context, std::uint32_t usec, KyvpDriverError* error);
using KyvpNextEventCallback = std::int32_t (*)(void* context, std::unique_ptr<evt::KyvpEvent>* event,
                                               KyvpDriverError* error);
using KyvpEventCallback = std::int32_t (*)(void* context, evt::KyvpEvent* event, KyvpDriverError* error);
using KyvpMsgCallback = std::int32_t (*)(void* context, const Msg* message, KyvpDriverError* error);
using KyvpUnitSizeCallback = std::int32_t (*)(void* context, const evt::KyvpTxUnitSizeEvent* event,
                                              KyvpDriverError* error);
}

// The nine kinds of a group, in table order.
inline constexpr std::size_t msg_group_size = 9;

struct KyvpDriverCallbackTable {
    void* context = nullptr;                                // 0
    KyvpQueryCallback is_send_finished = nullptr;           // 1
    KyvpQueryCallback is_op_finished = nullptr;             // 2
    KyvpPlainCallback no_transport_work_anymore = nullptr;  // 3
    KyvpPlainCallback finish_op = nullptr;                  // 4
    KyvpNextMsgsCallback next_msgs = nullptr;               // 5
    KyvpWaitCallback wait_for_msgs = nullptr;               // 6
    KyvpNextEventCallback next_event = nullptr;             // 7
    void* reserved_8 = nullptr;
    void* reserved_9 = nullptr;
    KyvpMsgCallback complete[msg_group_size] = {};  // 10-18
    KyvpEventCallback complete_event = nullptr;     // 19
    void* reserved_20 = nullptr;
    void* reserved_21 = nullptr;
    KyvpMsgCallback fail[msg_group_size] = {};  // 22-30
    void* reserved_31 = nullptr;
    void* reserved_32 = nullptr;
    void* reserved_33 = nullptr;
    KyvpMsgCallback notify[msg_group_size] = {};         // 34-42
    KyvpUnitSizeCallback notify_tx_unit_size = nullptr;  // 43
};
static_assert(sizeof(KyvpDriverCallbackTable) == 44 * sizeof(void*));

// The group position of a message kind (session slot order); nullopt for NOPs and wrappers.
constexpr std::optional<std::size_t> group_position(Slot slot) noexcept {
    switch (slot) {
        case Slot::request:
            return 0;
        case Slot::response:
            return 1;
        case Slot::file_request:
            return 2;
        case Slot::data_chunk:
            return 3;
        case Slot::file_response:
            return 4;
        case Slot::file_sync_request:
            return 5;
        case Slot::file_sync_response:
            return 6;
        case Slot::text_block:
            return 7;
        case Slot::signal:
            return 8;
        default:
            return std::nullopt;
    }
}

}  // namespace kyv::proto
