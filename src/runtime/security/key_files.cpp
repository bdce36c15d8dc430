// Private key files that the library cannot read itself.
//   OpenSSH: "openssh-key-v1\0", cipher name, KDF name, KDF options (salt, rounds), key count 1, public blob, then
//   the private section (encrypted with a bcrypt-pbkdf key and IV): two equal check words, the key, its comment and
//   padding 1, 2, 3 ... A wrong pass phrase shows as unequal check words.
//   PuTTY 2 and 3: "Name: value" headers, Base64 public and private blobs, and an HMAC over algorithm, encryption,
//   comment, public and private blob (SHA-1 keyed from the pass phrase in format 2, SHA-256 keyed by Argon2 in 3).
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <map>

#include "agent/bcrypt_pbkdf.h"
#include "agent/key_file_kdf.h"
#include "runtime/security/digest.h"
#include "runtime/security/exception.h"
#include "runtime/security/key_codec.h"

namespace ivra::detail {
namespace {

// Limit on the bcrypt-pbkdf rounds an OpenSSH file may ask for.
constexpr std::uint32_t bcrypt_rounds_limit = 4096;

[[noreturn]] void file_wire_failure(std::wstring_view what, std::source_location) {
    bad_key(L"The key file is truncated or malformed: " + std::wstring(what));
}

struct CipherInfo {
    std::string_view ssh;
    const char* evp;
    std::size_t key, iv, tag;
};
constexpr CipherInfo ciphers[] = {
    {"aes128-ctr", "AES-128-CTR", 16, 16, 0},
    {"aes192-ctr", "AES-192-CTR", 24, 16, 0},
    {"aes256-ctr", "AES-256-CTR", 32, 16, 0},
    {"aes128-cbc", "AES-128-CBC", 16, 16, 0},
    {"aes192-cbc", "AES-192-CBC", 24, 16, 0},
    {"aes256-cbc", "AES-256-CBC", 32, 16, 0},
    {"aes128-gcm@openssh.com", "AES-128-GCM", 16, 12, 16},
    {"aes256-gcm@openssh.com", "AES-256-GCM", 32, 12, 16},
};

// Decrypts without padding; for GCM checks `tag`. Returns false when the tag does not match.
bool decrypt(const CipherInfo& c, ByteView key, ByteView iv, ByteView in, ByteView tag, SecureBytes& out) {
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, c.evp, nullptr),
                                                                   &EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    out.assign(in.size() + 16, 0);
    int n = 0, m = 0;
    if (!cipher || !ctx || EVP_DecryptInit_ex(ctx.get(), cipher.get(), nullptr, nullptr, nullptr) != 1) {
        bad_key(L"The key file's cipher is not available.");
    }
    if (c.tag) EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1) return false;
    if (c.tag) {
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                            const_cast<std::uint8_t*>(tag.data()));
    }
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m) != 1) return false;
    out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(m));
    return true;
}

std::string_view section(std::string_view text, std::string_view begin, std::string_view end) {
    std::size_t b = text.find(begin), e = text.find(end);
    if (b == std::string_view::npos || e == std::string_view::npos || e < b) {
        bad_key(L"The key file is not complete.");
    }
    return text.substr(b + begin.size(), e - b - begin.size());
}

std::uint32_t parse_number(std::string_view s) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) bad_key(L"The key file holds a bad number.");
    return v;
}

Bytes parse_hex(std::string_view s) {
    if (s.size() % 2 != 0) bad_key(L"The key file holds bad hexadecimal text.");
    Bytes out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        std::uint8_t v = 0;
        auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
        if (ec != std::errc{} || p != s.data() + i + 2) bad_key(L"The key file holds bad hexadecimal text.");
        out.push_back(v);
    }
    return out;
}

Bytes hmac(const char* digest, ByteView key, ByteView data) {
    unsigned int n = EVP_MAX_MD_SIZE;
    Bytes out(n);
    static const std::uint8_t empty = 0;
    HMAC(EVP_get_digestbyname(digest), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(),
         data.size(), out.data(), &n);
    out.resize(n);
    return out;
}

// Wipes a buffer that held private key bytes when the parse ends, however it ends.
struct WipeOnExit {
    Bytes& bytes;
    ~WipeOnExit() { wipe(bytes); }
};

Bytes openssh_body(std::string_view text) {
    return base64_decode(section(text, "-----BEGIN OPENSSH PRIVATE KEY-----", "-----END OPENSSH PRIVATE KEY-----"));
}

// The clear part of an OpenSSH key file: magic, cipher and key derivation with its options, the key count (1) and
// the public blob, which it returns; `in` then stands at the private part.
Bytes read_openssh_header(WireReader& in, Bytes& cipher_name, Bytes& kdf_name, Bytes& kdf_options) {
    static constexpr char magic[] = "openssh-key-v1";
    if (as_chars(in.view(sizeof magic)) != std::string_view(magic, sizeof magic)) {
        bad_key(L"The OpenSSH key file has a wrong header.");
    }
    cipher_name = in.sized32();
    kdf_name = in.sized32();
    kdf_options = in.sized32();
    if (in.u32() != 1) bad_key(L"The OpenSSH key file must hold exactly one key.");
    return in.sized32();
}

}  // namespace

Pkey parse_openssh_private(std::string_view text, ByteView pass) {
    Bytes raw = openssh_body(text);
    WipeOnExit wipe_raw{raw};
    WireReader in(raw, &file_wire_failure);
    Bytes cipher_name, kdf_name, kdf_options;
    read_openssh_header(in, cipher_name, kdf_name, kdf_options);  // its public blob is repeated in the private part
    ByteView sealed = in.view(in.u32());

    SecureBytes clear;
    std::string_view cipher = as_chars(cipher_name);
    if (cipher == "none") {
        clear.assign(sealed.begin(), sealed.end());
    } else {
        const CipherInfo* info = nullptr;
        for (const auto& c : ciphers) {
            if (c.ssh == cipher) info = &c;
        }
        if (info == nullptr) bad_key(L"The OpenSSH key file's cipher is not supported.");
        if (as_chars(kdf_name) != "bcrypt") bad_key(L"The OpenSSH key file's key derivation is not supported.");
        WireReader options(kdf_options, &file_wire_failure);
        Bytes salt = options.sized32();
        std::uint32_t rounds = options.u32();
        if (rounds == 0 || rounds > bcrypt_rounds_limit) bad_key(L"The OpenSSH key file asks for absurd KDF rounds.");
        if (pass.empty()) bad_key(L"The private key is encrypted and no pass phrase was given.");
        ByteView tag = in.view(info->tag);
        SecureBytes derived = kyv::agent::bcrypt_pbkdf(pass, salt, rounds, info->key + info->iv);
        ByteView d(derived);
        if (!decrypt(*info, d.first(info->key), d.subspan(info->key, info->iv), sealed, tag, clear)) {
            bad_key(L"The pass phrase is wrong or the private key is damaged.");
        }
    }
    WireReader priv(clear, &file_wire_failure);
    std::uint32_t check1 = priv.u32(), check2 = priv.u32();
    if (check1 != check2) bad_key(L"The pass phrase is wrong or the private key is damaged.");
    Bytes type = priv.sized32();
    return read_openssh_private(as_chars(type), priv);
}

Bytes openssh_public_blob(std::string_view text) {
    Bytes raw = openssh_body(text);
    WipeOnExit wipe_raw{raw};
    WireReader in(raw, &file_wire_failure);
    Bytes cipher_name, kdf_name, kdf_options;
    return read_openssh_header(in, cipher_name, kdf_name, kdf_options);
}

Bytes putty_public_blob(std::string_view text) {
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with("Public-Lines: ")) continue;
        std::string body;
        for (std::uint32_t i = 0, count = parse_number(line.substr(14)); i < count; ++i) {
            if (text.empty()) bad_key(L"The PuTTY key file is truncated.");
            const std::size_t end = text.find('\n');
            std::string_view b = text.substr(0, end);
            if (b.ends_with('\r')) b.remove_suffix(1);
            body += b;
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
        return base64_decode(body);
    }
    bad_key(L"The PuTTY key file lacks a header.");
}

bool is_putty_text(std::string_view text) {
    return text.starts_with("PuTTY-User-Key-File-2:") || text.starts_with("PuTTY-User-Key-File-3:");
}

Pkey parse_putty_private(std::string_view text, ByteView pass) {
    std::map<std::string, std::string, std::less<>> headers;
    std::string public_b64, private_b64;
    int version = text.starts_with("PuTTY-User-Key-File-3:") ? 3 : 2;
    while (!text.empty()) {
        std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) bad_key(L"The PuTTY key file has a bad line.");
        std::string name(line.substr(0, colon));
        std::string_view value = line.substr(colon + 2);
        if (name == "Public-Lines" || name == "Private-Lines") {
            std::uint32_t count = parse_number(value);
            std::string& body = name == "Public-Lines" ? public_b64 : private_b64;
            for (std::uint32_t i = 0; i < count; ++i) {
                if (text.empty()) bad_key(L"The PuTTY key file is truncated.");
                std::size_t end = text.find('\n');
                std::string_view b = text.substr(0, end);
                if (b.ends_with('\r')) b.remove_suffix(1);
                body += b;
                text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            }
        }
        headers.emplace(std::move(name), std::string(value));
    }
    auto header = [&](const char* name) -> const std::string& {
        auto it = headers.find(name);
        if (it == headers.end()) bad_key(L"The PuTTY key file lacks a header.");
        return it->second;
    };
    const std::string& algorithm = header(version == 3 ? "PuTTY-User-Key-File-3" : "PuTTY-User-Key-File-2");
    const std::string& encryption = header("Encryption");
    const std::string& comment = header("Comment");
    Bytes public_blob = base64_decode(public_b64), sealed = base64_decode(private_b64);
    WipeOnExit wipe_sealed{sealed};
    wipe(private_b64.data(), private_b64.size());
    Bytes expected_mac = parse_hex(header("Private-MAC"));

    bool encrypted = encryption == "aes256-cbc";
    if (!encrypted && encryption != "none") bad_key(L"The PuTTY key file's encryption is not supported.");
    if (encrypted && pass.empty()) bad_key(L"The private key is encrypted and no pass phrase was given.");
    SecureBytes cipher_key, iv(16, 0), mac_key;
    if (version == 2) {
        if (encrypted) cipher_key = kyv::agent::putty_v2_cipher_key(pass);
        mac_key = kyv::agent::putty_v2_mac_key(encrypted ? pass : ByteView{});
    } else if (encrypted) {
        kyv::agent::Argon2Parameters p;
        const std::string& kdf = header("Key-Derivation");
        p.flavour = kdf == "Argon2id"  ? kyv::agent::Argon2Flavour::argon2id
                    : kdf == "Argon2i" ? kyv::agent::Argon2Flavour::argon2i
                    : kdf == "Argon2d" ? kyv::agent::Argon2Flavour::argon2d
                                       : (bad_key(L"The PuTTY key file's key derivation is not supported."),
                                          kyv::agent::Argon2Flavour::argon2id);
        p.memory_kib = parse_number(header("Argon2-Memory"));
        p.passes = parse_number(header("Argon2-Passes"));
        p.parallelism = parse_number(header("Argon2-Parallelism"));
        p.salt = parse_hex(header("Argon2-Salt"));
        SecureBytes derived;
        try {
            derived = kyv::agent::argon2_derive(p, pass, 80);
        } catch (const IvraIllegalArgumentException&) {
            bad_key(L"The PuTTY key file asks for absurd Argon2 work factors.");
        }
        cipher_key.assign(derived.begin(), derived.begin() + 32);
        iv.assign(derived.begin() + 32, derived.begin() + 48);
        mac_key.assign(derived.begin() + 48, derived.end());
    }
    SecureBytes clear;
    if (encrypted) {
        if (sealed.size() % 16 != 0) bad_key(L"The PuTTY key file's private blob has a bad length.");
        decrypt(ciphers[5], cipher_key, iv, sealed, {}, clear);
    } else {
        clear.assign(sealed.begin(), sealed.end());
    }
    Bytes mac_data;
    WireWriter out(mac_data);
    out.sized32(as_bytes(algorithm)).sized32(as_bytes(encryption)).sized32(as_bytes(comment)).sized32(public_blob);
    out.sized32(clear);
    Bytes mac = hmac(version == 2 ? "SHA1" : "SHA256", mac_key, mac_data);
    wipe(mac_data);
    if (!constant_time_equals(mac, expected_mac)) {
        bad_key(encrypted ? L"The pass phrase is wrong or the private key is damaged."
                          : L"The PuTTY key file is damaged (its MAC does not match).");
    }

    WireReader pub(public_blob, &file_wire_failure), priv(clear, &file_wire_failure);
    Bytes type = pub.sized32();
    std::string_view name = as_chars(type);
    if (name != algorithm) bad_key(L"The PuTTY key file's public key does not match its algorithm.");
    if (name == "ssh-rsa") {
        Bytes e = read_mpint(pub), n = read_mpint(pub), d = read_mpint(priv), p = read_mpint(priv),
              q = read_mpint(priv);
        Pkey key = rsa_key(n, e, d, p, q);
        wipe(d), wipe(p), wipe(q);
        return key;
    }
    if (name.starts_with("ecdsa-sha2-")) {
        Bytes curve = pub.sized32(), point = pub.sized32(), d = read_mpint(priv);
        Pkey key = ec_key(as_chars(curve), point, d);
        wipe(d);
        return key;
    }
    if (name == "ssh-ed25519" || name == "ssh-ed448") {
        // The secret as a little-endian number; a short one lost its high zero bytes.
        const bool ed448 = name == "ssh-ed448";
        const std::size_t size = ed448 ? 57 : 32;
        Bytes seed = priv.sized32();
        if (seed.size() > size)
            bad_key(ed448 ? L"The Ed448 key has a wrong length." : L"The Ed25519 key has a wrong length.");
        seed.resize(size, 0);
        Pkey key = ed448 ? ed448_private(seed) : ed25519_private(seed);
        wipe(seed);
        return key;
    }
    bad_key(L"The SSH key type is not supported.");
}

}  // namespace ivra::detail
