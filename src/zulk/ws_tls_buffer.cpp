#include "zulk/ws_tls_buffer.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "zulk/ws_ring.h"

namespace kyv::zulk::ws {

namespace {

constexpr std::size_t ring_size = 1'048'576;
// The channel reads only while its ring has at least this much room: a read of less would cost more than it moves.
constexpr std::size_t least_read = 65'536;
// A channel whose socket takes nothing for this long, once the connection is closed, gives up what is left.
constexpr auto give_up_after = std::chrono::seconds(10);

void signal_event(int event) noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(event, &one, sizeof one);
}

void clear_event(int event) noexcept {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t ignored = ::read(event, &count, sizeof count);
}

void close_descriptor(int& fd) noexcept {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// Shared by the service thread, through the connection's BIO, and the channel's own thread. Everything here is
// guarded by the mutex but the bytes in the rings, which are copied without it, each ring having one writer and one
// reader. The descriptors are used without the lock only by the channel's thread, which alone closes them.
class TlsBuffer {
  public:
    ~TlsBuffer() { close_all(); }

    std::mutex mutex;
    WsRing in{ring_size};         // read from the socket, for the TLS layer
    WsRing out{ring_size};        // written by the TLS layer, for the socket
    int socket = -1;              // the channel's own descriptor of the socket
    int wakeup = -1;              // an event that wakes the channel's thread
    int readable = -1;            // the event that the library polls in place of the socket
    std::uint64_t taken = 0;      // what the TLS layer has read of `in`
    bool shown_readable = false;  // `readable` is set
    bool read_stopped = false;    // the channel's thread waits for room in `in`
    bool read_end = false;        // the peer ended the stream
    bool read_failed = false;
    bool write_failed = false;
    bool closed = false;      // the connection is gone: write what is left, then end
    bool dropped = false;     // the connection is gone: end at once
    bool waits = false;       // the service waits until `out` holds at most `wake_at`
    bool wake_reads = false;  // the service is woken by every read from the socket
    std::size_t wake_at = 0;
    std::function<void()> wake;  // cleared with the connection

    void wake_channel() const noexcept {
        if (wakeup >= 0) signal_event(wakeup);
    }

    // Sets the library's event while the TLS layer has something to read: bytes, or the end of the stream.
    void show_readable() noexcept {
        const bool now = !in.empty() || read_end || read_failed;
        if (now == shown_readable || readable < 0) return;
        now ? signal_event(readable) : clear_event(readable);
        shown_readable = now;
    }

    void close_all() noexcept {
        close_descriptor(socket);
        close_descriptor(wakeup);
        close_descriptor(readable);
    }
};

namespace {

// The channel's thread: reads while there is room, writes while there is something queued.
void run_channel(const std::shared_ptr<TlsBuffer>& c) {
    std::unique_lock lock(c->mutex);
    const int socket = c->socket;
    const int wakeup = c->wakeup;
    auto last_progress = std::chrono::steady_clock::now();
    bool saw_close = false;
    bool wake = false;  // the service is to be woken, outside the lock
    for (;;) {
        if (wake) {
            wake = false;
            const std::function<void()> wake_service = c->wake;
            lock.unlock();
            if (wake_service) wake_service();
            lock.lock();
        }
        if (c->dropped || (c->closed && (c->out.empty() || c->write_failed))) break;
        if (c->closed && !saw_close) {
            saw_close = true;
            last_progress = std::chrono::steady_clock::now();
        }
        if (c->closed && std::chrono::steady_clock::now() - last_progress > give_up_after) break;
        const bool want_write = !c->out.empty() && !c->write_failed;
        const bool want_read = !c->closed && !c->read_end && !c->read_failed && c->in.room() >= least_read;
        c->read_stopped = !want_read;
        lock.unlock();
        // A socket that has hung up or failed is reported by poll whatever it is asked: it is left out while the
        // channel neither reads nor writes, or the thread would wake at once again and again until the TLS layer
        // takes from `in`.
        pollfd fds[2] = {{want_read || want_write ? socket : -1,
                          static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0)), 0},
                         {wakeup, POLLIN, 0}};
        ::poll(fds, 2, want_write ? 100 : -1);
        if ((fds[1].revents & POLLIN) != 0) clear_event(wakeup);
        const bool readable = want_read && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        const bool writable = want_write && (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
        lock.lock();
        if (readable) {
            const WsRing::Pieces<std::uint8_t> room = c->in.free_pieces(c->in.room());
            lock.unlock();
            iovec pieces[2] = {{room.first.data(), room.first.size()}, {room.second.data(), room.second.size()}};
            const ssize_t n = ::readv(socket, pieces, room.second.empty() ? 1 : 2);
            const int error = errno;
            lock.lock();
            if (n > 0) {
                c->in.commit_write(static_cast<std::size_t>(n));
            } else if (n == 0 || (error != EAGAIN && error != EINTR)) {
                (n == 0 ? c->read_end : c->read_failed) = true;
            }
            if (c->wake_reads && (n > 0 || c->read_end || c->read_failed)) wake = true;
            c->show_readable();
        }
        if (writable) {
            const WsRing::Pieces<const std::uint8_t> bytes = c->out.unread_pieces(c->out.used());
            lock.unlock();
            iovec pieces[2] = {{const_cast<std::uint8_t*>(bytes.first.data()), bytes.first.size()},
                               {const_cast<std::uint8_t*>(bytes.second.data()), bytes.second.size()}};
            const ssize_t n = ::writev(socket, pieces, bytes.second.empty() ? 1 : 2);
            const int error = errno;
            lock.lock();
            if (n > 0) {
                last_progress = std::chrono::steady_clock::now();
                c->out.commit_read(static_cast<std::size_t>(n));
                if (c->waits && c->out.used() <= c->wake_at) {
                    c->waits = false;
                    wake = true;
                }
            } else if (error != EAGAIN && error != EINTR) {
                c->write_failed = true;
                wake = true;
            }
        }
    }
    c->close_all();
}

// What the BIO holds: the channel, shared with its thread.
std::shared_ptr<TlsBuffer>* state_of(BIO* b) {
    return static_cast<std::shared_ptr<TlsBuffer>*>(BIO_get_data(b));
}

int read_ring(BIO* b, char* out, int length) {
    auto* state = state_of(b);
    BIO_clear_retry_flags(b);
    if (state == nullptr || out == nullptr || length <= 0) return 0;
    TlsBuffer& c = **state;
    std::unique_lock lock(c.mutex);
    const std::size_t n = std::min(static_cast<std::size_t>(length), c.in.used());
    if (n == 0) {
        if (c.read_failed || c.dropped) return -1;
        if (c.read_end) return 0;
        BIO_set_retry_read(b);
        return -1;
    }
    const WsRing::Pieces<const std::uint8_t> bytes = c.in.unread_pieces(n);
    lock.unlock();
    std::memcpy(out, bytes.first.data(), bytes.first.size());
    std::memcpy(out + bytes.first.size(), bytes.second.data(), bytes.second.size());
    lock.lock();
    c.in.commit_read(n);
    c.taken += n;
    c.show_readable();
    if (c.read_stopped && c.in.room() >= 2 * least_read) {
        c.read_stopped = false;
        c.wake_channel();
    }
    return static_cast<int>(n);
}

// Queues what the TLS layer writes; a full queue is tried again later, as a full socket is.
int write_ring(BIO* b, const char* in, int length) {
    auto* state = state_of(b);
    BIO_clear_retry_flags(b);
    if (state == nullptr || in == nullptr || length <= 0) return 0;
    TlsBuffer& c = **state;
    const auto n = static_cast<std::size_t>(length);
    std::unique_lock lock(c.mutex);
    if (c.write_failed || c.dropped) return -1;
    if (c.out.room() < n) {
        c.wake_at = c.out.used() > n ? c.out.used() - n : 0;
        c.waits = true;
        BIO_set_retry_write(b);
        return -1;
    }
    const WsRing::Pieces<std::uint8_t> free = c.out.free_pieces(n);
    lock.unlock();
    std::memcpy(free.first.data(), in, free.first.size());
    std::memcpy(free.second.data(), in + free.first.size(), free.second.size());
    lock.lock();
    // Whether the channel's thread waits is known only now: it may have emptied the ring while these bytes were
    // copied.
    const bool idle = c.out.empty();
    c.out.commit_write(n);
    if (idle) c.wake_channel();
    return length;
}

long control(BIO* b, int command, long number, void* pointer) {
    auto* state = state_of(b);
    BIO* next = BIO_next(b);
    if (state == nullptr || next == nullptr) return 0;
    TlsBuffer& c = **state;
    switch (command) {
        case BIO_CTRL_PENDING: {
            std::lock_guard lock(c.mutex);
            return static_cast<long>(c.in.used());
        }
        case BIO_CTRL_WPENDING: {
            std::lock_guard lock(c.mutex);
            return static_cast<long>(c.out.used());
        }
        case BIO_CTRL_EOF: {
            std::lock_guard lock(c.mutex);
            return c.read_end && c.in.empty() ? 1 : 0;
        }
        case BIO_CTRL_FLUSH:
            return 1;  // the channel sends everything queued, in order
        case BIO_CTRL_DUP:
            return 0;  // a connection's channel is its own
        default:
            break;
    }
    // The descriptor asked for is the library's, which it closes itself.
    return BIO_ctrl(next, command, number, pointer);
}

int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

// The connection is gone: the channel sends what is left and ends, and the service is no longer woken.
int destroy(BIO* b) {
    std::unique_ptr<std::shared_ptr<TlsBuffer>> state(state_of(b));  // the filter's since add_tls_buffer
    BIO_set_data(b, nullptr);
    if (state != nullptr && *state != nullptr) {
        TlsBuffer& c = **state;
        std::lock_guard lock(c.mutex);
        c.closed = true;
        c.wake = nullptr;
        c.wake_channel();
    }
    return 1;
}

const BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "ws TLS channel");
        if (made == nullptr) return made;
        BIO_meth_set_read(made, read_ring);
        BIO_meth_set_write(made, write_ring);
        BIO_meth_set_ctrl(made, control);
        BIO_meth_set_create(made, create);
        BIO_meth_set_destroy(made, destroy);
        return made;
    }();
    return m;
}

}  // namespace

std::shared_ptr<TlsBuffer> add_tls_buffer(SSL* ssl, std::function<void()> wake) {
    BIO* socket = ssl != nullptr ? SSL_get_rbio(ssl) : nullptr;
    const int fd = ssl != nullptr ? SSL_get_fd(ssl) : -1;
    if (socket == nullptr || socket != SSL_get_wbio(ssl) || fd < 0 || method() == nullptr) return nullptr;
    std::unique_ptr<std::shared_ptr<TlsBuffer>> state;
    try {
        state = std::make_unique<std::shared_ptr<TlsBuffer>>(std::make_shared<TlsBuffer>());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    TlsBuffer& c = **state;
    c.wake = std::move(wake);
    c.socket = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    c.wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    c.readable = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    BIO* filter = c.socket >= 0 && c.wakeup >= 0 && c.readable >= 0 ? BIO_new(method()) : nullptr;
    if (filter == nullptr) return nullptr;  // the descriptors go with the channel
    // From here on the library's descriptor is the event, and only the channel reads and writes the socket.
    if (::dup3(c.readable, fd, O_CLOEXEC) < 0) {
        BIO_free(filter);
        return nullptr;
    }
    BIO_set_data(filter, state.release());  // freed with the filter, which also ends the channel
    // The socket's BIO was the connection's reading and its writing side, a reference each. The filter takes one
    // of its own below it and becomes both sides, a reference each, and the two references to the socket go.
    const auto undo = [&] { ::dup3(c.socket, fd, O_CLOEXEC); };  // the socket again, as the connection had it
    if (BIO_up_ref(socket) != 1) {
        undo();
        BIO_free(filter);
        return nullptr;
    }
    BIO_push(filter, socket);
    if (BIO_up_ref(filter) != 1) {
        undo();
        BIO_free_all(filter);  // the filter, and the reference it took
        return nullptr;
    }
    SSL_set0_rbio(ssl, filter);
    SSL_set0_wbio(ssl, filter);
    std::shared_ptr<TlsBuffer> shared = *state_of(filter);
    try {
        std::thread(run_channel, shared).detach();
    } catch (const std::system_error&) {
        // No thread to read or write: the connection fails at its next read.
        std::lock_guard lock(c.mutex);
        c.read_failed = c.write_failed = true;
        c.show_readable();
    }
    return shared;
}

ChannelReads channel_reads(TlsBuffer& buffer) noexcept {
    std::lock_guard lock(buffer.mutex);
    return {buffer.in.used(), buffer.taken};
}

void wake_on_reads(TlsBuffer& buffer) noexcept {
    std::lock_guard lock(buffer.mutex);
    buffer.wake_reads = true;
}

Queue queue_room(TlsBuffer& buffer, std::size_t bytes) noexcept {
    std::lock_guard lock(buffer.mutex);
    if (buffer.write_failed) return Queue::failed;
    const std::size_t at_most = bytes == 0 || bytes >= ring_size ? 0 : ring_size - 1 - bytes;
    if (buffer.out.used() <= at_most) return Queue::ready;
    // Woken once half the queue is free, not as soon as there is room for one frame: the service then writes several.
    buffer.wake_at = std::min(at_most, ring_size / 2);
    buffer.waits = true;
    return Queue::waiting;
}

std::size_t queued(TlsBuffer& buffer) noexcept {
    std::lock_guard lock(buffer.mutex);
    return buffer.out.used();
}

void discard_queue(TlsBuffer& buffer) noexcept {
    std::lock_guard lock(buffer.mutex);
    buffer.dropped = true;
    buffer.wake = nullptr;
    buffer.wake_channel();
}

int socket_of(TlsBuffer& buffer) noexcept {
    std::lock_guard lock(buffer.mutex);
    return buffer.socket;
}

}  // namespace kyv::zulk::ws
