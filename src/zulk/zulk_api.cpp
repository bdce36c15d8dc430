// Instances, handles and the socket-like calls. The registry lock guards the instance table and the handle table
// (reference counts, open flags, the instance and session a handle refers to); an instance's own lock guards its
// sessions. The registry lock is never taken while an instance lock is held.
#include "zulk/zulk_api.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "zulk/env.h"
#include "zulk/session.h"

namespace kyv::zulk {

// One place in the handle table, found by handle number. It is free when `refs` is 0 and `open` is
// false. Assigning a default SocketEntry frees it and also drops its references to the instance
// and the session.
struct SocketEntry {
    int handle = 0;
    int refs = 0;
    int kind = 0;  // 0 new, 1 listening, 2 connected
    // Index into the instance's `slot_used` and `slot_handle`, from 1 to session_capacity; 0 means
    // that no slot has been claimed and closing has none to give back.
    int slot = 0;
    bool open = false;
    ZulkOptions options;
    // Keeps the Instance object in memory after a cleanup has taken it out of the registry, so a
    // call on a handle that is still open finds `dead` set rather than a dangling pointer.
    std::shared_ptr<Instance> instance;
    SessionPtr session;
    // Index into the instance's connect_list while an attempt is under way, otherwise -1. It
    // survives between calls, which is how a repeated non-blocking connect finds its own attempt
    // again.
    int connect_entry = -1;
    int listen_port = -1;
};

namespace {

enum HandleKind { kind_new = 0, kind_listening = 1, kind_connected = 2 };

// `instances` holds the owning references behind the raw pointers given to callers. `entries`
// stays empty until the first handle is made, so code that indexes it by a caller's number has to
// test for empty first.
struct Registry {
    std::mutex mutex;
    std::array<std::shared_ptr<Instance>, instance_capacity> instances;
    std::vector<SocketEntry> entries;
};

Registry& registry() {
    static Registry r;
    return r;
}

// What a call needs of a handle, taken under the registry lock.
struct Handle {
    std::shared_ptr<Instance> instance;
    SessionPtr session;
    // The address stays the same for the life of the process: the table is sized once, to
    // handle_capacity, and never grows afterwards.
    SocketEntry* entry = nullptr;
    // A copy, so a time-out changed while a send or receive is waiting takes effect from the next
    // call on.
    ZulkOptions options;
};

// Copies the shared pointers and options while the registry lock is held, then lets it go. The
// caller can therefore take the instance lock next without nesting the two. Handle 0 is never
// valid; the range is 1 to handle_capacity - 1.
bool lookup(int handle, Handle& out) {
    if (handle < 1 || handle >= handle_capacity) return false;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.entries.empty()) return false;
    SocketEntry& e = r.entries[static_cast<std::size_t>(handle)];
    if (e.refs == 0 || !e.instance) return false;
    out = {e.instance, e.session, &e, e.options};
    return true;
}

int fail(int error) {
    errno = error;
    return -1;
}

using Clock = std::chrono::steady_clock;

// Zero means no time-out and becomes the largest time point, which wait_step can compare without
// adding to it. A value of 2'000'000 gives a deadline two seconds from now.
Clock::time_point deadline_after(std::uint64_t us) {
    return us == 0 ? Clock::time_point::max() : Clock::now() + std::chrono::microseconds(us);
}

// Waits on the instance for at most `step`, never past the deadline. Returns false once the deadline has passed.
bool wait_step(Instance& inst, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
               std::chrono::milliseconds step) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    // With 4 ms left and a step of 10 ms this waits 4 ms. The step bounds how long a change made
    // without a notification goes unseen. Returning true does not say that anything changed, so
    // callers test their condition again.
    inst.changed.wait_until(lock, std::min(deadline, now + step));
    return true;
}

// Shuts an instance down in a fixed order: the session thread, then the discovery threads, then
// the buffers, and the descriptors last, so that nothing is released while a thread of the
// instance may still use it.
void release_instance(std::shared_ptr<Instance> inst) {
    if (inst->thread.joinable()) {
        // The stop value has to be stored before the wake-up; otherwise the thread could wake,
        // still read the old value and go back to waiting.
        inst->thread_control.store(1);
        inst->wake_thread();
        inst->thread.join();
    }
    // The threads are moved out under the lock but joined after it is released, so a discovery
    // thread that needs the instance lock can still finish.
    std::vector<std::thread> discoveries;
    {
        std::lock_guard lock(inst->mutex);
        inst->table.for_each([&](const SessionPtr& s) {
            s->stop_discovery = true;
            if (s->discovery.joinable()) discoveries.push_back(std::move(s->discovery));
        });
        discoveries.insert(discoveries.end(), std::make_move_iterator(inst->finished_discoveries.begin()),
                           std::make_move_iterator(inst->finished_discoveries.end()));
        inst->finished_discoveries.clear();
        // Set under the lock and followed by a notification, so calls waiting in send, receive,
        // accept or close wake up and see that the instance has ended.
        inst->dead = true;
        inst->changed.notify_all();
    }
    for (std::thread& t : discoveries) t.join();
    std::lock_guard lock(inst->mutex);
    // Handles may still share these sessions, so the objects stay; their buffers go back to the
    // budget, and the deleted state is what later calls will find.
    inst->table.for_each([&](const SessionPtr& s) {
        zulk_release_data_buf(inst->budget, s->send_buf);
        zulk_release_data_buf(inst->budget, s->recv_buf);
        s->state = zulk_state_deleted;
    });
    inst->socket.close();
    if (inst->wake_fd >= 0) ::close(inst->wake_fd);
    // From here on wake_thread does nothing, which matters because handles that are still open can
    // keep calling it.
    inst->wake_fd = -1;
}

// Claims a handle number under the registry lock, then a session slot under the instance lock,
// then takes the registry lock again to record the slot. The entry already has `refs` 1 in
// between, so no other call can take the number while neither lock is held.
int new_handle(const std::shared_ptr<Instance>& inst) {
    Registry& r = registry();
    int handle = -1;
    {
        std::lock_guard lock(r.mutex);
        if (r.entries.empty()) r.entries.resize(handle_capacity);
        for (int n = 1; n < handle_capacity; ++n) {
            SocketEntry& e = r.entries[static_cast<std::size_t>(n)];
            // Both conditions count. During a close `open` is already false while `refs` is still
            // 1, which keeps the number from being reused until the entry has been cleared.
            if (e.refs == 0 && !e.open) {
                e = SocketEntry{};
                e.handle = n;
                e.refs = 1;
                e.open = true;
                e.instance = inst;
                handle = n;
                break;
            }
        }
        if (handle < 0) {
            zulk_print_message(zulk_api_module, L"reach socket handle limit (%d)", handle_capacity);
            return -1;
        }
    }
    int slot = 0;
    {
        std::lock_guard lock(inst->mutex);
        // Slots are numbered from 1 because 0 stands for no slot, in the search here and in the
        // entry.
        for (int j = 1; j <= session_capacity; ++j) {
            if (!inst->slot_used[j]) {
                inst->slot_used[j] = true;
                inst->slot_handle[j] = handle;
                slot = j;
                break;
            }
        }
    }
    std::lock_guard lock(r.mutex);
    SocketEntry& e = r.entries[static_cast<std::size_t>(handle)];
    if (slot == 0) {
        zulk_print_message(zulk_api_module, L"reach session table limit (%d)", session_capacity);
        // The handle was claimed before the slots turned out to be full, so it is given back here,
        // together with its reference to the instance.
        e = SocketEntry{};
        return -1;
    }
    e.slot = slot;
    return handle;
}

}  // namespace

int zulk_session_thread_start(Instance* instance) {
    zulk_session_thread(*instance);
    return 0;
}

void Instance::wake_thread() const {
    if (wake_fd < 0) return;
    const std::uint64_t one = 1;
    // An eventfd keeps its count until it is read, so a wake-up sent before the thread starts to
    // wait is not lost. The result can be ignored: a non-blocking write that finds the counter
    // full leaves it readable anyway.
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

void zulk_api_set_verbose(bool on) {
    zulk_set_verbose(on);
}

// Claims a place in the registry first, then fills the instance in, and starts its thread last.
// The registry keeps the owning reference; the caller gets a plain pointer that stays good until
// the instance is cleaned up.
ZulkInstance* zulk_api_init_instance(std::uint16_t port, const sockaddr* peer, std::uint64_t buffer_limit) {
    Registry& r = registry();
    std::shared_ptr<Instance> inst;
    try {
        inst = std::make_shared<Instance>();
    } catch (const std::bad_alloc&) {
        zulk_print_message(zulk_api_module, L"malloc failed");
        return nullptr;
    }
    int index = -1;
    {
        std::lock_guard lock(r.mutex);
        for (int i = 0; i < instance_capacity; ++i) {
            if (!r.instances[i]) {
                r.instances[i] = inst;
                index = i;
                break;
            }
        }
    }
    if (index < 0) {
        zulk_print_message(zulk_api_module, L"reach zulk instance limit");
        return nullptr;
    }
    zulk_print_message(zulk_api_module, L"Zulk total buffer limit = %llu bytes",
                       static_cast<unsigned long long>(buffer_limit));
    inst->index = index;
    inst->port = port;
    inst->budget.limit = buffer_limit;
    // A null `peer` selects IPv4, as does any family other than AF_INET6.
    inst->ipv6 = peer != nullptr && peer->sa_family == AF_INET6;
    // Gives the registry place back when a later step fails. The local `inst` still holds a
    // reference, so the object is destroyed only on return, after the registry lock has been
    // released.
    auto undo = [&] {
        std::lock_guard lock(r.mutex);
        r.instances[index].reset();
        return nullptr;
    };
    if (inst->socket.open(inst->ipv6 ? AF_INET6 : AF_INET) != 0) return undo();
    inst->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inst->wake_fd < 0) return undo();
    // The first session identifier: one draw of 0..32,767, with 0 becoming 1.
    inst->next_id = static_cast<std::uint16_t>(random_value<std::uint16_t>() & 0x7FFF);
    if (inst->next_id == 0) inst->next_id = 1;
    try {
        // Started last because the thread uses the fields set above. It receives a plain pointer,
        // which holds because release_instance joins the thread before the instance loses its last
        // reference.
        inst->thread = std::thread(zulk_session_thread_start, inst.get());
    } catch (const std::system_error&) {
        return undo();
    }
    return inst.get();
}

int zulk_api_cleanup_instance(ZulkInstance* instance) {
    if (instance == nullptr) return fail(EINVAL);
    Registry& r = registry();
    std::shared_ptr<Instance> held;
    {
        std::lock_guard lock(r.mutex);
        for (auto& p : r.instances) {
            // The pointer is only compared, never followed, so one that is unknown or already
            // cleaned up ends in EINVAL. Moving the reference out under the lock means that of two
            // simultaneous cleanups just one does the work.
            if (p.get() == instance) {
                held = std::move(p);
                p.reset();
            }
        }
    }
    if (!held) return fail(EINVAL);
    // Runs without the registry lock, since it joins threads and takes the instance lock.
    release_instance(std::move(held));
    return 0;
}

int zulk_api_release_unused_instance(ZulkInstance* instance) {
    if (instance == nullptr) return fail(EINVAL);
    Registry& r = registry();
    std::shared_ptr<Instance> held;
    {
        std::lock_guard lock(r.mutex);
        auto it =
            std::find_if(r.instances.begin(), r.instances.end(), [&](const auto& p) { return p.get() == instance; });
        if (it == r.instances.end()) return fail(EINVAL);
        // A handle whose close is still running counts as a user too, because zulk_socket_close
        // puts `refs` back to 1 until the entry is cleared.
        for (const SocketEntry& e : r.entries)
            if (e.refs > 0 && e.instance.get() == instance) return 1;
        held = std::move(*it);
        it->reset();
    }
    release_instance(std::move(held));
    return 0;
}

int zulk_api_socket(ZulkInstance* instance) {
    if (instance == nullptr) return fail(EINVAL);
    std::shared_ptr<Instance> inst;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        for (auto& p : r.instances)
            if (p.get() == instance) inst = p;
    }
    if (!inst) return fail(EINVAL);
    return new_handle(inst);
}

SocketEntry* zulk_api_socket_entry(int handle) {
    Handle h;
    return lookup(handle, h) ? h.entry : nullptr;
}

ZulkOptions* zulk_api_options(int handle) {
    Handle h;
    // This is the live block in the table, not the copy made by lookup, so what the caller writes
    // is seen by later calls.
    return lookup(handle, h) ? &h.entry->options : nullptr;
}

// Hands the attempt to the session thread through an entry in connect_list, then waits for that
// entry to leave the requested state. Calling again with the same socket entry after a
// non-blocking EINPROGRESS continues the attempt instead of starting a second one.
int zulk_api_connect(SocketEntry* entry, const std::uint8_t* address, int ip_version, std::uint16_t virtual_port) {
    if (entry == nullptr || address == nullptr || (ip_version != 4 && ip_version != 6)) return fail(EINVAL);
    Handle h;
    if (!lookup(entry->handle, h) || h.entry != entry || entry->kind != kind_new) return fail(EINVAL);
    Instance& inst = *h.instance;
    // A send time-out of 0 means 30 seconds here, whereas in zulk_api_send it means waiting
    // without limit.
    const auto deadline =
        Clock::now() +
        std::chrono::microseconds(entry->options.send_timeout_us ? entry->options.send_timeout_us : 30'000'000);
    std::unique_lock lock(inst.mutex);
    if (inst.dead) return fail(EINVAL);
    if (entry->connect_entry < 0) {
        int found = -1;
        for (int i = 0; i < connect_list_capacity; ++i) {
            if (inst.connect_list[i].state == ConnectEntry::free) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            zulk_print_message(zulk_api_module, L"reach connect list limit");
            return -1;
        }
        ConnectEntry& c = inst.connect_list[found];
        c = ConnectEntry{};
        c.id = inst.next_id;
        // Identifiers run from 1 to 65,535 and wrap past 0: after 0xFFFF comes 1.
        inst.next_id = inst.next_id == 0xFFFF ? 1 : static_cast<std::uint16_t>(inst.next_id + 1);
        c.ip_version = ip_version;
        std::memcpy(c.address.data(), address, ip_version == 4 ? 4 : 16);
        c.vport = virtual_port;
        c.options = entry->options;
        c.state = ConnectEntry::requested;
        entry->connect_entry = found;
        inst.connect_pending = true;
        inst.wake_thread();
    }
    ConnectEntry& c = inst.connect_list[entry->connect_entry];
    auto release_entry = [&] {
        c = ConnectEntry{};
        entry->connect_entry = -1;
    };
    // The second condition covers a session that was deleted while its entry still says requested;
    // the loop then ends and the call fails with ECONNREFUSED.
    while (c.state == ConnectEntry::requested && !(c.session && c.session->state == zulk_state_deleted)) {
        // The entry is kept here, so the next call resumes at this loop with a new deadline.
        if (entry->options.non_blocking) return fail(EINPROGRESS);
        if (!wait_step(inst, lock, deadline, std::chrono::milliseconds(10))) {
            if (c.session) {
                zulk_print_message(zulk_api_module, L"SESSION_STATE_CLOSING: id = %d, state = %d", c.session->id,
                                   c.session->state);
                zulk_session_set_state(*c.session, zulk_state_closed, now_us());
            }
            // A time-out reports the same errno as a pending non-blocking attempt, but the entry
            // is gone, so the next connect starts over with a new identifier.
            release_entry();
            return fail(EINPROGRESS);
        }
    }
    if (c.state == ConnectEntry::established && c.session && c.session->state == zulk_state_established) {
        // Copied before release_entry resets the entry, which would drop the entry's reference to
        // the session.
        SessionPtr s = c.session;
        s->held_by_api = true;
        // zulk_close_session runs its closing exchange only for sessions with this flag; the
        // others are just let go.
        s->connected_api = true;
        s->handle = entry->handle;
        zulk_verbose_message(zulk_api_module, L"connect complete: id = %d", s->id);
        release_entry();
        // The instance lock has to go before the registry lock is taken, to keep the lock order.
        lock.unlock();
        std::lock_guard reg(registry().mutex);
        entry->session = std::move(s);
        entry->kind = kind_connected;
        return 0;
    }
    release_entry();
    return fail(ECONNREFUSED);
}

// Queues as many bytes as fit and returns that number, which can be less than `length`; the caller
// sends the rest with another call.
int zulk_api_send(int handle, const void* data, int length) {
    Handle h;
    if (!lookup(handle, h) || data == nullptr || length <= 0) return fail(EINVAL);
    if (!h.session) return fail(ENOTCONN);
    Instance& inst = *h.instance;
    Session& s = *h.session;
    const ZulkOptions& o = h.options;
    std::unique_lock lock(inst.mutex);
    // Checked again after each wait, because the lock is released while waiting and the session
    // can end or be shut down meanwhile. The closing and close-acknowledged states are not refused
    // here.
    auto state_error = [&]() -> int {
        if (inst.dead || s.api_shut || s.state == zulk_state_deleted) return EPIPE;
        if (s.state == zulk_state_connecting || s.state == zulk_state_accepting || s.state == zulk_state_closed)
            return ENOTCONN;
        return 0;
    };
    if (const int e = state_error()) return fail(e);
    std::uint64_t limit;
    if (s.mode == Mode::aggressive) {
        limit = 10 * s.send_rate;
    } else {
        // The round-trip time is in microseconds, so this is ten seconds' worth of windows: a cwnd
        // of 100,000 and an rtt of 50,000 give 20,000,000. Without a measured rtt, two windows are
        // used.
        const std::uint64_t by_rtt = s.rtt ? s.cc.cwnd * 10'000'000 / s.rtt : 2 * s.cc.cwnd;
        // Written as a comparison first, since the unsigned subtraction would wrap to a huge value
        // if the peer's mark were behind `head`.
        const std::uint64_t top = s.peer_write_head > s.send_buf.head ? s.peer_write_head - s.send_buf.head : 0;
        // Continuing with a cwnd of 100,000 and a `top` of 1,000,000, the second bound is 200,000
        // + 1,000,000 + 4,194,304 = 5,394,304, which is below 20,000,000 and so becomes the limit.
        limit = std::min(by_rtt, 2 * s.cc.cwnd + top + 4'194'304);
    }
    const auto deadline = deadline_after(o.send_timeout_us);
    // Waits while the buffer has no room left or holds more than the limit. The limit is worked
    // out once per call, so changes in cwnd or rtt during the wait do not move it.
    while (s.send_buf.head + s.send_buf.size == s.send_buf.write_head || s.send_buf.held() > limit) {
        if (o.non_blocking) return fail(EAGAIN);
        if (!wait_step(inst, lock, deadline, std::chrono::milliseconds(100))) return fail(EAGAIN);
        if (const int e = state_error()) return fail(e);
    }
    // With `head` 1,000, `size` 65,536 and `write_head` 60,000 the room is 6,536, so a request for
    // 10,000 bytes queues 6,536.
    const std::uint64_t room = s.send_buf.head + s.send_buf.size - s.send_buf.write_head;
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(length), room);
    const int err = zulk_write_data_buf(inst.budget, s.send_buf, static_cast<const std::uint8_t*>(data),
                                        s.send_buf.write_head, n, now_us());
    if (err != 0) {
        zulk_print_message(zulk_api_module,
                           L"write data failed: err = %d, data_buf->write_head_seq = %llx, len = %d, "
                           L"data_buf->head_seq = %llx, data_buf->readable_seq = %llx, data_buf->buf_size_max = %llu",
                           err, s.send_buf.write_head, length, s.send_buf.head, s.send_buf.readable, s.send_buf.max);
        return -1;
    }
    // Unlocked before the wake-up, so the session thread does not run straight into a lock this
    // call still holds.
    lock.unlock();
    inst.wake_thread();
    return static_cast<int>(n);
}

// Returns the bytes that are ready, up to `capacity`, and 0 once the stream has ended. Waiting
// happens only while nothing is readable.
int zulk_api_recv(int handle, void* buffer, int capacity) {
    Handle h;
    if (!lookup(handle, h) || buffer == nullptr || capacity <= 0) return fail(EINVAL);
    if (!h.session) return fail(ENOTCONN);
    Instance& inst = *h.instance;
    Session& s = *h.session;
    const ZulkOptions& o = h.options;
    std::unique_lock lock(inst.mutex);
    const auto deadline = deadline_after(o.recv_timeout_us);
    // Bytes already readable skip the loop, so they are delivered even if the peer has closed
    // since. A dead instance, a shutdown or a missing ring enters it regardless and returns 0.
    while (inst.dead || s.api_shut || s.recv_buf.head == s.recv_buf.readable || !s.recv_buf.ring) {
        const bool ended = inst.dead || s.api_shut || s.state < zulk_state_established ||
                           s.state == zulk_state_closed || !s.recv_buf.ring ||
                           (s.state == zulk_state_close_acknowledged && s.recv_buf.readable >= s.peer_close_seq);
        if (ended) {
            zulk_verbose_message(zulk_api_module, L"recv failed: state = %d, id = %d, time = %llu", s.state, s.id,
                                 now_us());
            return 0;
        }
        if (o.non_blocking) return fail(EAGAIN);
        if (!wait_step(inst, lock, deadline, std::chrono::milliseconds(inst.wait_ms))) return fail(EAGAIN);
    }
    const long n = zulk_read_data_buf(s.recv_buf, static_cast<std::uint8_t*>(buffer), s.recv_buf.head,
                                      static_cast<std::uint64_t>(capacity));
    if (n <= 0) {
        zulk_print_message(zulk_api_module,
                           L"invalid return value: ret = %d, id = %d, state = %d, data_buf->head_seq = %llx, "
                           L"data_buf->readable_seq = %llx, data_buf->write_head_seq = %llx",
                           static_cast<int>(n), s.id, s.state, s.recv_buf.head, s.recv_buf.readable,
                           s.recv_buf.write_head);
        return -1;
    }
    // The bytes just copied are released in a separate step. A failure is only logged, as the
    // caller's buffer already holds the data and its count must still be returned.
    if (const int err = zulk_free_data_buf(s.recv_buf, s.recv_buf.head + static_cast<std::uint64_t>(n)); err != 0)
        zulk_print_message(zulk_api_module, L"zulk_free_data_buf failed: err = %d", err);
    return static_cast<int>(n);
}

int zulk_api_shutdown(int handle) {
    Handle h;
    if (!lookup(handle, h)) return fail(EINVAL);
    if (!h.session) return fail(ENOTCONN);
    std::lock_guard lock(h.instance->mutex);
    // Waiting calls test this flag under the same lock, so none can miss the notification between
    // its test and its wait.
    h.session->api_shut = true;
    h.instance->changed.notify_all();
    return 0;
}

// Closes in two phases that share one deadline of ten seconds: first the send buffer drains, then
// the peer is asked to close and the state is watched. If time runs out, the session is set to
// closed locally. `held` keeps the session alive throughout.
void zulk_close_session(SocketEntry* entry) {
    SessionPtr held = entry->session;
    if (!held || !entry->instance) return;
    Instance& inst = *entry->instance;
    Session& s = *held;
    std::unique_lock lock(inst.mutex);
    auto flush = [&] {
        inst.batch.flush();
        inst.wake_thread();
    };
    auto gone = [&] { return inst.dead || s.state == zulk_state_deleted || s.state == zulk_state_closed; };
    if (s.state >= zulk_state_connecting && s.state <= zulk_state_close_acknowledged && s.connected_api && !inst.dead) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        bool timed_out = false;
        // The instance clock may already be ahead of this reading, and it must not go backwards.
        inst.now = std::max(inst.now, now_us());
        zulk_send_control_single_packet(inst, s, 0);
        flush();
        // Closing waits until `head` has caught up with `write_head`, so bytes queued by earlier
        // sends leave the buffer before the close request is made.
        while (!gone() && s.send_buf.head != s.send_buf.write_head) {
            if (!wait_step(inst, lock, deadline, std::chrono::milliseconds(10))) {
                timed_out = true;
                break;
            }
        }
        if (!gone() && !timed_out) {
            if (s.state == zulk_state_close_acknowledged) {
                // The peer closed first and was answered: done once its "close done" moves the state on.
                while (s.state == zulk_state_close_acknowledged) {
                    if (!wait_step(inst, lock, deadline, std::chrono::milliseconds(10))) {
                        timed_out = true;
                        break;
                    }
                }
            } else {
                zulk_session_set_state(s, zulk_state_closing, now_us());
                // Starting at the present moment sends the first close request at once; it is then
                // repeated every second while the state stays closing.
                auto next_request = Clock::now();
                while (s.state == zulk_state_closing) {
                    if (Clock::now() >= next_request) {
                        send_signal_packet(inst, s, Kind::close_request, s.send_buf.write_head, s.recv_buf.readable, 0);
                        flush();
                        next_request = Clock::now() + std::chrono::seconds(1);
                    }
                    // wait_step also returns false when only the time of the next request has
                    // come, so the clock is compared with the real deadline to tell the two cases
                    // apart.
                    if (!wait_step(inst, lock, std::min(deadline, next_request), std::chrono::milliseconds(10)) &&
                        Clock::now() >= deadline) {
                        timed_out = true;
                        break;
                    }
                }
            }
        }
        if (timed_out && !gone()) {
            zulk_session_set_state(s, zulk_state_closed, now_us());
            zulk_print_message(zulk_api_module, L"Could not close session: id = %d", s.id);
        }
    }
    s.held_by_api = false;
    inst.wake_thread();
}

// Undoes what the handle holds in the instance: session, listener, connect entry and slot. The
// table entry is cleared last, because from then on new_handle may give the same number to someone
// else.
void zulk_api_close(ZulkInstance* instance, SocketEntry* entry) {
    if (entry->kind == kind_connected) zulk_close_session(entry);
    if (instance != nullptr) {
        std::lock_guard lock(instance->mutex);
        if (entry->kind == kind_listening) {
            auto& ls = instance->listeners;
            ls.erase(std::remove_if(ls.begin(), ls.end(), [&](const Listener& l) { return l.handle == entry->handle; }),
                     ls.end());
        }
        // Frees the place of a non-blocking connect that was never completed, so that abandoned
        // attempts do not fill the list.
        if (entry->connect_entry >= 0) instance->connect_list[entry->connect_entry] = ConnectEntry{};
        if (entry->slot > 0) {
            instance->slot_used[entry->slot] = false;
            instance->slot_handle[entry->slot] = 0;
        }
    }
    // The instance lock has already been released here, which is needed because clearing the entry
    // can drop the last reference and destroy the instance with its mutex.
    std::lock_guard lock(registry().mutex);
    *entry = SocketEntry{};
}

int zulk_socket_close(int handle) {
    if (handle < 1 || handle >= handle_capacity) return fail(EINVAL);
    Registry& r = registry();
    SocketEntry* entry;
    {
        std::lock_guard lock(r.mutex);
        if (r.entries.empty()) return fail(EINVAL);
        entry = &r.entries[static_cast<std::size_t>(handle)];
        if (entry->refs == 0) return fail(EINVAL);
        entry->open = false;
        if (--entry->refs > 0) {
            zulk_verbose_message(zulk_api_module, L"socket_handle_list del: sock = %p, ref = %d",
                                 static_cast<const void*>(entry), entry->refs);
            return 0;
        }
        entry->refs = 1;  // taken while the close runs
        zulk_verbose_message(zulk_api_module, L"socket_handle_list del: remove sock = %p",
                             static_cast<const void*>(entry));
    }
    // Called without the registry lock: the close can wait for seconds, and zulk_api_close takes
    // that lock itself.
    zulk_api_close(entry->instance.get(), entry);
    return 0;
}

int zulk_api_session_info(int handle, ZulkSessionInfo* out) {
    Handle h;
    if (!lookup(handle, h) || out == nullptr) return fail(EINVAL);
    if (!h.session) return fail(ENOTCONN);
    const Session& s = *h.session;
    std::lock_guard lock(h.instance->mutex);
    // Filled under a single hold of the instance lock, so that the figures belong to the same
    // moment, and copied out only when complete.
    ZulkSessionInfo i;
    i.virtual_port = s.vport;
    i.session_id = s.id;
    i.peer_udp_port = s.peer.port;
    i.ip_version = s.peer.family == AF_INET6 ? 6 : 4;
    std::memcpy(i.peer_address, s.peer.address.data(), 16);
    i.state = s.state;
    i.rtt_us = s.rtt;
    i.mss = s.mss;
    i.cwnd = s.cc.cwnd;
    i.peer_window = s.peer_window;
    i.send_head = s.send_buf.head;
    i.send_write_head = s.send_buf.write_head;
    i.recv_head = s.recv_buf.head;
    i.recv_write_head = s.recv_buf.write_head;
    i.peer_throughput = s.peer_throughput;
    i.own_throughput = s.own_throughput;
    i.retransmitted_bytes = s.retransmitted;
    i.congestion_events = s.congestion_events;
    i.peer_max_throughput = s.peer_max_throughput;
    i.long_waits = h.instance->long_sleeps;
    i.instance_port = h.instance->port;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // On failure `local_address` simply stays zero and the call still succeeds.
    if (::getsockname(h.instance->socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        if (local.ss_family == AF_INET)
            std::memcpy(i.local_address, &reinterpret_cast<const sockaddr_in&>(local).sin_addr, 4);
        if (local.ss_family == AF_INET6)
            std::memcpy(i.local_address, &reinterpret_cast<const sockaddr_in6&>(local).sin6_addr, 16);
    }
    *out = i;
    return 0;
}

int zulk_api_set_congestion_mode(int handle, int mode) {
    Handle h;
    if (!lookup(handle, h) || mode < 0 || mode > 3) return fail(EINVAL);
    // The option block serves a connect still to come. An existing session works from its own
    // copy, so it is sent a request as well and the session thread is woken.
    h.entry->options.congestion_mode = mode;
    if (h.session) {
        h.session->requested_mode = mode;
        h.instance->wake_thread();
    }
    return 0;
}

// Works on the table itself under the lock, since lookup would only give a copy of the options.
// Passing zulk_keep_timeout and 5'000'000 leaves the send time-out alone and sets five seconds for
// receiving.
int zulk_api_set_timeouts(int handle, std::uint64_t send_us, std::uint64_t recv_us) {
    if (handle < 1 || handle >= handle_capacity) return fail(EINVAL);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.entries.empty()) return fail(EINVAL);
    SocketEntry& e = r.entries[static_cast<std::size_t>(handle)];
    if (e.refs == 0 || !e.instance) return fail(EINVAL);
    if (send_us != zulk_keep_timeout) e.options.send_timeout_us = send_us;
    if (recv_us != zulk_keep_timeout) e.options.recv_timeout_us = recv_us;
    return 0;
}

ZulkInstance* zulk_api_socket_instance(int handle) {
    Handle h;
    return lookup(handle, h) ? h.instance.get() : nullptr;
}

int zulk_api_pin_thread(ZulkInstance* instance, int core) {
    if (instance == nullptr || core < 0 || core >= CPU_SETSIZE || !instance->thread.joinable()) return fail(EINVAL);
    // A second call succeeds without moving the thread, even if it names a different core.
    if (instance->pinned_core >= 0) return 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    // pthread calls return their error instead of setting errno, so errno is set here by fail.
    if (pthread_setaffinity_np(instance->thread.native_handle(), sizeof set, &set) != 0) return fail(EINVAL);
    instance->pinned_core = core;
    return 0;
}

int zulk_api_bind(ZulkInstance* instance, const sockaddr* local, socklen_t length) {
    if (instance == nullptr || local == nullptr) return fail(EINVAL);
    return ::bind(instance->socket.fd(), local, length) == 0 ? 0 : -1;
}

std::uint16_t zulk_api_local_port(ZulkInstance* instance) {
    if (instance == nullptr) return 0;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(instance->socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return PeerAddress::from_sockaddr(addr).port;
}

// Virtual ports are unique within one instance; another instance may listen on the same number.
// The options are copied into the listener now, so later changes to the handle do not reach it.
int zulk_api_listen(int handle, std::uint16_t virtual_port, int backlog) {
    Handle h;
    if (!lookup(handle, h) || h.entry->kind != kind_new || backlog < 1) return fail(EINVAL);
    Instance& inst = *h.instance;
    {
        std::lock_guard lock(inst.mutex);
        for (const Listener& l : inst.listeners)
            if (l.vport == virtual_port) return fail(EADDRINUSE);
        Listener l;
        l.vport = virtual_port;
        l.handle = handle;
        l.options = h.entry->options;
        l.backlog_limit = static_cast<std::size_t>(backlog);
        inst.listeners.push_back(std::move(l));
    }
    std::lock_guard lock(registry().mutex);
    h.entry->kind = kind_listening;
    h.entry->listen_port = virtual_port;
    return 0;
}

int zulk_api_accept(int handle) {
    Handle h;
    if (!lookup(handle, h) || h.entry->kind != kind_listening) return fail(EINVAL);
    Instance& inst = *h.instance;
    const ZulkOptions options = h.entry->options;
    SessionPtr s;
    {
        std::unique_lock lock(inst.mutex);
        // Accepting has no time-out of its own and uses the handle's receive time-out.
        const auto deadline = deadline_after(options.recv_timeout_us);
        for (;;) {
            // Searched again on every pass: the wait releases the lock, and another call may add
            // or remove listeners meanwhile, which would invalidate an iterator kept from before.
            auto it = std::find_if(inst.listeners.begin(), inst.listeners.end(),
                                   [&](const Listener& l) { return l.handle == handle; });
            if (inst.dead || it == inst.listeners.end()) return fail(EINVAL);
            while (!it->backlog.empty() && it->backlog.front()->state == zulk_state_deleted) it->backlog.pop_front();
            if (!it->backlog.empty()) {
                s = std::move(it->backlog.front());
                it->backlog.pop_front();
                // An accepted handle holds its session like a connected one, so that its close is a real close.
                s->held_by_api = true;
                s->connected_api = true;
                break;
            }
            if (options.non_blocking) return fail(EAGAIN);
            if (!wait_step(inst, lock, deadline, std::chrono::milliseconds(100))) return fail(EAGAIN);
        }
    }
    // Made after the instance lock is released, because new_handle takes the registry lock first.
    const int accepted = new_handle(h.instance);
    if (accepted < 0) {
        std::lock_guard lock(inst.mutex);
        // The session has already left the backlog, so without a handle nobody could reach it; it
        // is let go and, if still established, deleted.
        s->held_by_api = false;
        if (s->state == zulk_state_established) zulk_delete_session(inst, *s);
        inst.batch.flush();
        return -1;
    }
    {
        std::lock_guard lock(inst.mutex);
        s->handle = accepted;
    }
    std::lock_guard lock(registry().mutex);
    // The new handle has no session until this step, and calls on it before then get ENOTCONN. It
    // starts with the listening handle's options as they were when the accept began.
    SocketEntry& e = registry().entries[static_cast<std::size_t>(accepted)];
    e.options = options;
    e.session = std::move(s);
    e.kind = kind_connected;
    return accepted;
}

}  // namespace kyv::zulk
