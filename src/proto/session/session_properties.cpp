#include "proto/session/session_properties.h"

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::proto {

namespace {
constexpr std::wstring_view owner = KyvpSessionProperties::class_name;

template <class T>
T at(const std::vector<T>& list, std::size_t index, const wchar_t* over) {
    if (index >= list.size()) throw ivra::IvraIllegalArgumentException(std::wstring(owner), over);
    return list[index];
}
}  // namespace

void KyvpString::assign(std::uint16_t length, const std::uint8_t* bytes) {
    bytes_.clear();
    if (bytes != nullptr && length != 0) bytes_.assign(bytes, bytes + length);
}

std::uint16_t KyvpSessionProperties::get_encoding_at(std::size_t index) const {
    return at(encodings, index, L"The given index of an encoding is over the number of them saved.");
}

std::uint8_t KyvpSessionProperties::get_digest_alg_at(std::size_t index) const {
    return at(digest_algs, index, L"The given index of an algorithm of digest is over the number of them saved.");
}

std::uint8_t KyvpSessionProperties::get_cipher_at(std::size_t index) const {
    return at(ciphers, index, L"The given index of a transformation for cipher is over the number of them saved.");
}

void KyvpSessionProperties::input_username() {
    std::optional<std::wstring> answer;
    if (username_handler) answer = username_handler(host);
    if (!answer) {
        ivra::log_info(owner, L"The response of entering user name was not found.");
        return;
    }
    username = std::move(*answer);
}

bool KyvpSessionProperties::input_passphrase(const std::wstring& a, const std::wstring& b, bool bare) {
    std::optional<ivra::SecretText> answer;
    if (passphrase_handler)
        answer = passphrase_handler(bare ? std::wstring() : host, bare ? std::wstring() : username, a, b);
    if (!answer) {
        ivra::log_info(owner, L"The response of entering pass phrase was not found.");
        return false;
    }
    passphrase = std::move(*answer);
    return true;
}

void KyvpSessionProperties::set_peer_proto_ver(std::uint8_t version) {
    if (peer_proto_ver != 0 && version <= peer_proto_ver) return;
    peer_proto_ver = version;
    ivra::log_debug(owner, L"set_peer_proto_ver ver=%u.%u", unsigned(version >> 3), unsigned(version & 7));
}

void KyvpSessionProperties::set_shared_key(ivra::ByteView key) {
    ivra::SecureBytes copy(key.begin(), key.end());
    shared_key.swap(copy);  // the old key is wiped as `copy` goes
}

void KyvpSessionProperties::clear() {
    idle_seconds = 0;
    username_bytes.reset();
    encodings.clear();
    digest_algs.clear();
    ciphers.clear();
    ivra::SecureBytes().swap(shared_key);
    passphrase.clear();
    transport_encoding = 0;
    digest_alg = 0;
    digest_bits = 0;
    compress_alg = resp_compress_alg = 0;
    compress_level = resp_compress_level = 0;
    compress_flags = header_compression = content_compression = resp_compress_bit0 = 0;
    cipher_flags = cipher_flags2 = cipher = 0;
    resp_cipher_bit7 = resp_cipher_bit6 = resp_cipher_bit0 = integrity_check_disabled = 0;
    peer_proto_ver = negotiated_proto_ver = 0;
    requested_buffer_size = sess_buffer_size = 0;
    sess_opts = 0;
    auth_retry_support = auth_required = 0;
    max_auth_tries = 0;
    num_pw_prompts = 0;
    transport_conf = 0;
    response_transport_word = 0;
}

}  // namespace kyv::proto
