/*
 * Each call looks at which alternative inner_ holds and forwards to it; a kind that cannot do the
 * job ends in internal_error or, for the integrity queries, in a default or an exception. Outbound
 * messages pass through send, whose result is what the next step works on. Inbound ones enter
 * through receive on the raw kind, and a wrapper found there then goes through unwrap on a
 * decryption or decompression filter. callback_ is read at each receive and unwrap, so
 * set_callback affects only later calls.
 */
#include "proto/msg/message_io_filter.h"

#include "proto/msg/message_reader.h"
#include "runtime/log.h"

namespace kyv::proto::msg::filter {

// Only addresses are stored here. The other kinds sit behind unique_ptr, which makes the filter
// movable but not copyable, and their address stays the same when it moves.
KyvpMessageIOFilter KyvpMessageIOFilter::create_raw_filter(ByteSink& sink, ByteSource& source) {
    return KyvpMessageIOFilter(Raw{&sink, &source});
}

KyvpMessageIOFilter KyvpMessageIOFilter::create_encryption_filter(std::uint8_t suite, ByteView key, std::uint8_t digest,
                                                                  bool mac_disabled, ByteView binding) {
    return KyvpMessageIOFilter(
        std::make_unique<KyvpMessageEncryptionFilter>(suite, key, digest, mac_disabled, binding));
}

KyvpMessageIOFilter KyvpMessageIOFilter::create_decryption_filter(std::uint8_t suite, ByteView key, std::uint8_t digest,
                                                                  bool mac_disabled, ByteView binding) {
    return KyvpMessageIOFilter(
        std::make_unique<KyvpMessageDecryptionFilter>(suite, key, digest, mac_disabled, binding));
}

KyvpMessageIOFilter KyvpMessageIOFilter::create_compression_filter(std::uint16_t compression_code) {
    return KyvpMessageIOFilter(std::make_unique<KyvpMessageCompressionFilter>(compression_code));
}

KyvpMessageIOFilter KyvpMessageIOFilter::create_decompression_filter() {
    return KyvpMessageIOFilter(std::make_unique<KyvpMessageDecompressionFilter>());
}

// Being noreturn, this lets the callers end without a return value on the unsupported path.
void KyvpMessageIOFilter::internal_error() {
    ivra::log_info_always(owner, L"Internal error.");
    throw ivra::IvraStdException(std::wstring(owner), L"Internal error.", 0);
}

// Null is refused before the kind is looked at, so an inbound kind given null raises the
// null-pointer exception, not the internal error.
std::shared_ptr<KyvpMessage> KyvpMessageIOFilter::send(std::shared_ptr<KyvpMessage> message) {
    if (!message) throw ivra::IvraNullPointerException(std::wstring(owner));
    if (auto* raw = std::get_if<Raw>(&inner_)) {
        // write is const and cannot store the length in the header, so prepare must have run
        // before this.
        message->write(*raw->sink);
        return message;
    }
    if (auto* encryption = std::get_if<std::unique_ptr<KyvpMessageEncryptionFilter>>(&inner_)) {
        return std::make_shared<KyvpMessage>((*encryption)->encrypt(std::move(message)));
    }
    if (auto* compression = std::get_if<std::unique_ptr<KyvpMessageCompressionFilter>>(&inner_)) {
        return std::make_shared<KyvpMessage>((*compression)->compress(std::move(message)));
    }
    internal_error();
}

std::optional<KyvpMessage> KyvpMessageIOFilter::receive() {
    if (auto* raw = std::get_if<Raw>(&inner_)) return read_message(*raw->source, callback_);
    internal_error();
}

// The choice goes by this filter's kind, not by the wrapper's content: the caller picks the filter
// that matches wrapper.kind().
KyvpMessage KyvpMessageIOFilter::unwrap(const KyvpMessage& wrapper) {
    if (auto* decryption = std::get_if<std::unique_ptr<KyvpMessageDecryptionFilter>>(&inner_)) {
        return (*decryption)->decrypt_msg(wrapper, callback_);
    }
    if (auto* decompression = std::get_if<std::unique_ptr<KyvpMessageDecompressionFilter>>(&inner_)) {
        return (*decompression)->decompress_msg(wrapper, callback_);
    }
    internal_error();
}

// The pointer is not owned; the callback must stay alive until it is replaced or set to null.
void KyvpMessageIOFilter::set_callback(KyvpMessageIOFilterCallback* callback) {
    callback_ = callback;
    ivra::log_debug(owner, L"set_callback done (%p).", static_cast<const void*>(callback));
}

bool KyvpMessageIOFilter::has_integrity_check() const {
    if (auto* e = std::get_if<std::unique_ptr<KyvpMessageEncryptionFilter>>(&inner_)) {
        return (*e)->has_integrity_check();
    }
    if (auto* d = std::get_if<std::unique_ptr<KyvpMessageDecryptionFilter>>(&inner_)) {
        return (*d)->has_integrity_check();
    }
    return false;
}

std::wstring KyvpMessageIOFilter::get_mac_algorithm_name() const {
    if (auto* e = std::get_if<std::unique_ptr<KyvpMessageEncryptionFilter>>(&inner_)) {
        return (*e)->get_mac_algorithm_name();
    }
    if (auto* d = std::get_if<std::unique_ptr<KyvpMessageDecryptionFilter>>(&inner_)) {
        return (*d)->get_mac_algorithm_name();
    }
    throw ivra::IvraIllegalStateException(std::wstring(owner), L"This filter has no integrity check.");
}

}  // namespace kyv::proto::msg::filter
