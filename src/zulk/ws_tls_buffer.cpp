#include "zulk/ws_tls_buffer.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace kyv::zulk::ws {

class TlsBuffer {
  public:
    static constexpr std::size_t capacity = 262'144;

    // ---- reading
    std::size_t held() const noexcept { return in_end_ - in_begin_; }

    // Fills the read side from `next` when it is empty; false with the next BIO's answer in `result` when it gave
    // nothing.
    bool fill(BIO* next, int& result) {
        if (held() > 0) return true;
        in_begin_ = in_end_ = 0;
        result = BIO_read(next, in_.get(), static_cast<int>(capacity));
        if (result <= 0) return false;
        in_end_ = static_cast<std::size_t>(result);
        return true;
    }

    std::size_t take(char* out, std::size_t wanted) noexcept {
        const std::size_t n = std::min(wanted, held());
        std::memcpy(out, in_.get() + in_begin_, n);
        in_begin_ += n;
        return n;
    }

    // ---- writing
    bool gathering = false;

    std::size_t unsent() const noexcept { return out_end_ - out_begin_; }
    std::size_t room() const noexcept { return capacity - out_end_; }

    void append(const char* in, std::size_t n) noexcept {
        std::memcpy(out_.get() + out_end_, in, n);
        out_end_ += n;
    }

    // Writes the unsent bytes to `next` as far as it takes them.
    Flush send(BIO* next) noexcept {
        while (unsent() > 0) {
            const int n = BIO_write(next, out_.get() + out_begin_, static_cast<int>(unsent()));
            if (n <= 0) return BIO_should_retry(next) ? Flush::waiting : Flush::failed;
            out_begin_ += static_cast<std::size_t>(n);
        }
        out_begin_ = out_end_ = 0;
        return Flush::done;
    }

    BIO* next = nullptr;  // the socket's BIO, for the calls from the service

  private:
    std::unique_ptr<std::uint8_t[]> in_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::unique_ptr<std::uint8_t[]> out_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    std::size_t out_begin_ = 0;
    std::size_t out_end_ = 0;
};

namespace {

TlsBuffer* state_of(BIO* b) {
    return static_cast<TlsBuffer*>(BIO_get_data(b));
}

int read_buffered(BIO* b, char* out, int length) {
    TlsBuffer* buffer = state_of(b);
    BIO* next = BIO_next(b);
    BIO_clear_retry_flags(b);
    if (buffer == nullptr || next == nullptr || out == nullptr || length <= 0) return 0;
    int result = 0;
    if (!buffer->fill(next, result)) {
        BIO_copy_next_retry(b);
        return result;
    }
    return static_cast<int>(buffer->take(out, static_cast<std::size_t>(length)));
}

int write_buffered(BIO* b, const char* in, int length) {
    TlsBuffer* buffer = state_of(b);
    BIO* next = BIO_next(b);
    BIO_clear_retry_flags(b);
    if (buffer == nullptr || next == nullptr || in == nullptr || length <= 0) return 0;
    const auto n = static_cast<std::size_t>(length);
    if (buffer->gathering && buffer->room() >= n) {
        buffer->append(in, n);
        return length;
    }
    // What was gathered goes first; a write that finds the socket full is tried again later, as on the socket.
    switch (buffer->send(next)) {
        case Flush::done:
            break;
        case Flush::waiting:
            BIO_copy_next_retry(b);
            return -1;
        case Flush::failed:
            return -1;
    }
    if (buffer->gathering && buffer->room() >= n) {
        buffer->append(in, n);
        return length;
    }
    const int written = BIO_write(next, in, length);
    BIO_copy_next_retry(b);
    return written;
}

long control(BIO* b, int command, long number, void* pointer) {
    TlsBuffer* buffer = state_of(b);
    BIO* next = BIO_next(b);
    if (buffer == nullptr || next == nullptr) return 0;
    switch (command) {
        case BIO_CTRL_PENDING:
            return static_cast<long>(buffer->held()) + std::max(BIO_ctrl(next, command, number, pointer), 0L);
        case BIO_CTRL_WPENDING:
            return static_cast<long>(buffer->unsent()) + std::max(BIO_ctrl(next, command, number, pointer), 0L);
        case BIO_CTRL_EOF:
            if (buffer->held() > 0) return 0;
            break;
        case BIO_CTRL_FLUSH:
            BIO_clear_retry_flags(b);
            switch (buffer->send(next)) {
                case Flush::done:
                    break;
                case Flush::waiting:
                    BIO_copy_next_retry(b);
                    return 0;
                case Flush::failed:
                    return -1;
            }
            break;
        case BIO_CTRL_DUP:
            return 0;  // a connection's buffer is its own
        default:
            break;
    }
    return BIO_ctrl(next, command, number, pointer);
}

int create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

int destroy(BIO* b) {
    std::unique_ptr<TlsBuffer> owned(state_of(b));  // the filter's since add_tls_buffer
    BIO_set_data(b, nullptr);
    return 1;
}

const BIO_METHOD* method() {
    static BIO_METHOD* const m = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "ws TLS buffer");
        if (made == nullptr) return made;
        BIO_meth_set_read(made, read_buffered);
        BIO_meth_set_write(made, write_buffered);
        BIO_meth_set_ctrl(made, control);
        BIO_meth_set_create(made, create);
        BIO_meth_set_destroy(made, destroy);
        return made;
    }();
    return m;
}

}  // namespace

TlsBuffer* add_tls_buffer(SSL* ssl) {
    BIO* socket = ssl != nullptr ? SSL_get_rbio(ssl) : nullptr;
    if (socket == nullptr || socket != SSL_get_wbio(ssl) || method() == nullptr) return nullptr;
    std::unique_ptr<TlsBuffer> made;
    try {
        made = std::make_unique<TlsBuffer>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    BIO* filter = BIO_new(method());
    if (filter == nullptr) return nullptr;
    TlsBuffer* buffer = made.release();
    BIO_set_data(filter, buffer);  // freed with the filter
    buffer->next = socket;
    // The socket's BIO was the connection's reading and its writing side, a reference each. The filter takes one
    // of its own below it and becomes both sides, a reference each, and the two references to the socket go.
    if (BIO_up_ref(socket) != 1) {
        BIO_free(filter);
        return nullptr;
    }
    BIO_push(filter, socket);
    if (BIO_up_ref(filter) != 1) {
        BIO_free_all(filter);  // the filter, and the reference it took
        return nullptr;
    }
    SSL_set0_rbio(ssl, filter);
    SSL_set0_wbio(ssl, filter);
    return buffer;
}

std::size_t buffered(const TlsBuffer& buffer) noexcept {
    return buffer.held();
}

void begin_gathering(TlsBuffer& buffer) noexcept {
    buffer.gathering = true;
}

Flush end_gathering(TlsBuffer& buffer) noexcept {
    buffer.gathering = false;
    return buffer.send(buffer.next);
}

Flush flush(TlsBuffer& buffer) noexcept {
    return buffer.send(buffer.next);
}

}  // namespace kyv::zulk::ws
