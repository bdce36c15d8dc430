/*
 * Keeps the text file of trusted RSA host keys and decides whether a server's key is accepted. A
 * check turns the presented key into a candidate entry, looks up the first entry for the host and
 * compares the two; the strictness mode comes into play when no entry exists or the key differs.
 * An accepted key is either handed to the caller as pending or written at once. Reading passes
 * each line through one parser that raises on malformed text, and writing replaces the whole file
 * by a rename.
 */
#include "auth/known_hosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cwctype>

#include "auth/prompt.h"
#include "base/terminal_logger.h"
#include "platform/file.h"
#include "platform/filesystem.h"
#include "runtime/charset.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/security/digest.h"
#include "runtime/security/key.h"
#include "runtime/security/text_credential.h"
#include "runtime/text.h"

namespace kyv::security {

namespace {

// Longest piece given to a callback: a line of 20000 bytes arrives as 8191, 8191 and 3618 bytes.
constexpr std::size_t line_piece = 8191;

// Compares character by character with towlower, so the C locale decides which letters count as
// equal. The size test keeps the index within both texts.
bool iequal(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

// Returns an owned copy; the same bytes feed the stored key text, the fingerprint and the size
// estimate.
ivra::Bytes spki_of(const ivra::IvraPublicKey& key) {
    ivra::ByteView der = key.encoded();
    return {der.begin(), der.end()};
}

[[noreturn]] void io_failure(const wchar_t* message) {
    throw ivra::IvraIOException(KyvsKnownHostsFile::owner, message);
}

// Calls `each` with every line of the file (cut at CR or LF, long lines in pieces); stops when it returns false.
template <class Each>
void for_each_line(const std::wstring& path, Each each) {
    int error = 0;
    ivra::platform::Fd fd = ivra::platform::open_file(ivra::text::to_system(path), O_RDONLY | O_CLOEXEC, 0, error);
    if (!fd.valid())
        throw ivra::IvraFileNotFoundException(KyvsKnownHostsFile::owner, L"Opening a file of known_hosts was failed.");
    // The whole file is collected before the first callback. The views passed on point into this
    // string, so a callback must copy what it wants to keep.
    std::string content;
    char buffer[8192];
    for (;;) {
        long n = ivra::platform::read_some(fd.get(), buffer, sizeof buffer, error);
        if (n < 0) io_failure(L"Reading a file of known_hosts was failed.");
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find('\n', at);
        // A last line without LF runs to the end of the content. After a final LF, `at` equals the
        // size and the loop ends without an extra empty line.
        if (end == std::string::npos) end = content.size();
        std::string_view line(content.data() + at, end - at);
        at = end + 1;
        // The body runs at least once, so an empty line still reaches the callback.
        do {
            std::string_view piece = line.substr(0, line_piece);
            line.remove_prefix(piece.size());
            std::size_t cr = piece.find('\r');
            // Without a CR, `cr` is npos and substr keeps the whole piece; with CR LF endings the
            // CR is cut off here.
            if (!each(piece.substr(0, cr))) return;
        } while (!line.empty());
    }
}

}  // namespace

KyvsKnownHost KyvsKnownHost::create(std::wstring host_name, const ivra::IvraPublicKey& key) {
    if (host_name.empty())
        throw ivra::IvraIllegalArgumentException(owner, L"Host name for the given host key is empty.");
    if (!iequal(key.get_algorithm(), L"RSA"))
        throw ivra::IvraIllegalArgumentException(owner, L"An algorithm of the give host key is not RSA.");
    KyvsKnownHost entry;
    entry.host_ = std::move(host_name);
    entry.type_ = key_type;
    std::string text = ivra::pki::to_text_encoded(ivra::CredentialKind::rsa_public_key, false, false, spki_of(key));
    // The Base64 text is plain ASCII, so widening it char by char keeps it unchanged.
    entry.key_ = std::wstring(text.begin(), text.end());
    // Single blanks join the fields because from_line splits at blanks; a host name without blanks
    // therefore reads back as the same three fields.
    entry.line_ = entry.host_ + L" " + entry.type_ + L" " + entry.key_;
    return entry;
}

std::optional<KyvsKnownHost> KyvsKnownHost::from_line(std::string_view bytes) {
    std::wstring text = ivra::string::from_host_bytes(bytes);
    std::size_t first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos) return std::nullopt;
    // Blanks and tabs are trimmed at both ends, but the loop below splits at blanks alone, so a
    // tab inside the line stays part of a field.
    text = text.substr(first, text.find_last_not_of(L" \t") - first + 1);
    std::vector<std::wstring> fields;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(L' ', at);
        if (end == std::wstring::npos) end = text.size();
        // Runs of blanks give no empty fields: in "h1  kyv-rsa K", `at` is 3 after the first
        // field, the next blank is also at 3, and nothing is pushed.
        if (end > at) fields.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Each call throws, so the size tests must stay ahead of the accesses to the fields. The type
    // is judged before the key is looked for: "h1 other" is reported as a wrong type, not as a
    // missing key.
    auto bad = [](const wchar_t* message) { throw ivra::IvraIOException(owner, message); };
    if (fields.empty()) bad(L"Host name was not found in an entry of known_hosts.");
    if (fields.size() < 2) bad(L"Public key type was not found in an entry of known_hosts.");
    if (!iequal(fields[1], key_type)) bad(L"Public key type is not 'kyv-rsa' in an entry of known_hosts.");
    if (fields.size() < 3) bad(L"Public key in base64 was not found in an entry of known_hosts.");
    if (fields.size() > 3) bad(L"Further field is found in an entry of known_hosts.");
    KyvsKnownHost entry;
    // The trimmed line is kept with its inner spacing, and that is what add_entry writes back. The
    // fields are copies, so moving the text leaves them intact.
    entry.line_ = std::move(text);
    entry.host_ = std::move(fields[0]);
    entry.type_ = std::move(fields[1]);
    entry.key_ = std::move(fields[2]);
    return entry;
}

bool KyvsKnownHost::matches(const KyvsKnownHost& other) const {
    // Base64 distinguishes upper and lower case, so folding the key text could make different keys
    // equal.
    return iequal(host_, other.host_) && iequal(type_, other.type_) && key_ == other.key_;
}

std::vector<KyvsKnownHost> KyvsKnownHostsFile::read_entries(const std::wstring& path) {
    std::vector<KyvsKnownHost> entries;
    for_each_line(path, [&](std::string_view line) {
        if (auto entry = KyvsKnownHost::from_line(line)) entries.push_back(std::move(*entry));
        return true;
    });
    return entries;
}

std::optional<KyvsKnownHost> KyvsKnownHostsFile::find_entry(const std::wstring& path, std::wstring_view host) {
    std::optional<KyvsKnownHost> found;
    for_each_line(path, [&](std::string_view line) {
        auto entry = KyvsKnownHost::from_line(line);
        if (entry && iequal(entry->get_host_name(), host)) found = std::move(entry);
        // False ends the reading at the first match, so later entries for the host and malformed
        // lines after it are not parsed.
        return !found;
    });
    return found;
}

void KyvsKnownHostsFile::add_entry(const std::wstring& path, const KyvsKnownHost& entry) {
    std::string content;
    try {
        // The old entries are read before anything is created, so a malformed line raises with the
        // disk untouched.
        for (const KyvsKnownHost& old : read_entries(path)) {
            // Drops each old entry for this host, duplicates included, so that find_entry can't
            // meet an outdated key before the new one.
            if (iequal(old.get_host_name(), entry.get_host_name())) continue;
            content += ivra::string::to_host_bytes(old.get_line()) + "\n";
        }
    } catch (const ivra::IvraFileNotFoundException&) {
        // No file yet: the new entry is the first.
    }
    content += ivra::string::to_host_bytes(entry.get_line()) + "\n";

    const std::size_t slash = path.rfind(L'/');
    // A path without a slash, or with its last slash at the root, needs no folder made.
    if (slash != std::wstring::npos && slash > 0) {
        // The folder that holds the trust file is private, as the user's folder is.
        const std::wstring folder = path.substr(0, slash);
        const std::size_t up = folder.rfind(L'/');
        const bool parent_ok = up == std::wstring::npos || up == 0 || ivra::IvraFile(folder.substr(0, up)).mkdirs();
        // For "/home/u/_kyv/known_hosts", mkdirs gets "/home/u" and mode 0700 applies to "_kyv".
        // EEXIST passes, leaving an existing folder's permissions alone; a failed parent gives -1
        // and raises below.
        const int made = parent_ok ? ivra::platform::make_directory(ivra::text::to_system(folder), 0700) : -1;
        if (made != 0 && made != EEXIST) io_failure(L"Ensuring the directory for known_hosts was failed.");
    }
    // The counter separates the names used by threads of this process, and the process id
    // separates processes.
    static std::atomic<unsigned> serial{0};
    const std::string target = ivra::text::to_system(path);
    std::string temporary;
    ivra::platform::Fd fd;
    int error = 0;
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        temporary = target + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
        // O_EXCL makes the open fail when the name exists, so a leftover file is never written
        // into. That case moves on to the next serial number, up to 100 attempts; other errors end
        // the loop.
        fd = ivra::platform::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600, error);
        if (!fd.valid() && error != EEXIST) break;
    }
    if (!fd.valid()) io_failure(L"Opening a file to write known_hosts was failed.");
    // The data is synced before the rename, so that a crash doesn't leave the real name on content
    // that never reached the disk.
    const bool written = ivra::platform::write_all(fd.get(), content.data(), content.size()) == 0 &&
                         ivra::platform::sync_file(fd.get()) == 0;
    // The file is closed even after a failed write, and the result counts because close can report
    // a delayed write error.
    const bool closed = fd.close() == 0;
    if (!written || !closed) {
        ivra::platform::remove_file(temporary);
        io_failure(L"Writing a known_hosts created in temporary was failed.");
    }
    // Both names lie in the same folder, so the rename stays within one file system and readers
    // see either the old file or the new one.
    if (ivra::platform::rename_path(temporary, target) != 0) {
        ivra::platform::remove_file(temporary);
        io_failure(L"Renaming a known_hosts created in temporary was failed.");
    }
}

std::wstring make_fingerprint(const ivra::IvraPublicKey& key) {
    ivra::Bytes digest = ivra::compute_message_digest(L"SHA-256", spki_of(key));
    // EVP_EncodeBlock writes 4 characters per 3 bytes, rounded up, and a closing NUL: 32 digest
    // bytes need 4 * 11 + 1 = 45 places. It returns 44, and the resize cuts off the NUL.
    std::string text(4 * ((digest.size() + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest.data(),
                                                         static_cast<int>(digest.size()))));
    return {text.begin(), text.end()};
}

std::wstring make_key_description(const ivra::IvraPublicKey& key) {
    const std::size_t length = spki_of(key).size();
    // The size is estimated from the encoding's length, not read from the modulus. With the usual
    // exponent 65537, a 2048-bit key encodes to 294 bytes and a 3072-bit key to 422, each inside
    // its range.
    const int bits = length < 256 ? 1024 : length < 384 ? 2048 : length < 512 ? 3072 : 4096;
    return L"RSA " + std::to_wstring(bits);
}

namespace {
void log_caught(const wchar_t* text, const ivra::IvraException& e) {
    if (ivra::log_enabled(ivra::LogLevel::debug))
        ivra::log_debug(L"_kyv::proto::security::KyvpSessionServerCertHandler", L"%ls %hs", text, e.what());
    else
        ivra::log_info(L"_kyv::proto::security::KyvpSessionServerCertHandler", L"%ls %ls", text, e.message().c_str());
}
}  // namespace

KnownHostResult KnownHostCheck::verify(std::optional<KyvsKnownHost>* pending) const {
    constexpr const wchar_t* owner = L"_kyv::proto::security::KyvpSessionServerCertHandler";
    // A handler is required in every mode, even where no question will be asked.
    if (!key || !handler) throw ivra::IvraIllegalStateException(owner);
    // Starts untrusted, so the early returns below are refusals.
    KnownHostResult result;
    std::optional<KyvsKnownHost> candidate;
    try {
        candidate = KyvsKnownHost::create(host, *key);
    } catch (const ivra::IvraIllegalArgumentException& e) {
        log_caught(L"The given host key or its host name is invalid. ", e);
        return result;
    }
    // Without a home folder the path would point to "/_kyv" at the root, so the key is refused
    // instead.
    if (home.empty()) return result;
    const std::wstring path = file_path();
    std::optional<KyvsKnownHost> found;
    // A missing file leaves `found` empty and the mode decides. Other I/O errors, including a
    // malformed line ahead of the host's entry, refuse the key whatever the mode.
    try {
        found = KyvsKnownHostsFile::find_entry(path, host);
    } catch (const ivra::IvraFileNotFoundException&) {
    } catch (const ivra::IvraIOException& e) {
        log_caught(L"An I/O error occurred in processing a known_hosts file.", e);
        return result;
    }
    // Fills in the texts but doesn't accept the key; `ask` needs them for the question before the
    // answer is known.
    auto trust = [&] {
        result.fingerprint = make_fingerprint(*key);
        result.key_description = make_key_description(*key);
    };
    // A match is accepted without consulting the mode. `pending` stays untouched, so the caller
    // has nothing to record.
    if (found && found->matches(*candidate)) {
        trust();
        result.trusted = true;
        return result;
    }
    // Here the host is either unknown or stored with another key; `yes` refuses and `no` accepts
    // both cases without asking.
    switch (mode) {
        case StrictHostKeyChecking::yes:
            KyvTerminalLogger::print(true,
                                     L"The host key given from the server was not found in your known_hosts file "
                                     L"(%ls). So the key will be rejected.",
                                     path.c_str());
            ivra::log_info(owner,
                           L"The host key given from the server was not found in your known_hosts file (%ls). So the "
                           L"key will be rejected.",
                           path.c_str());
            return result;
        case StrictHostKeyChecking::no:
            trust();
            break;
        case StrictHostKeyChecking::ask: {
            trust();
            KyvpKnownHostsKeyConfirmationEvent event;
            event.host = host;
            event.fingerprint = result.fingerprint;
            // Exactly one of the two flags is set, as the default handler's question needs one of
            // them to choose its text.
            event.unknown = !found;
            event.changed = found.has_value();
            auto response = handler->handle(event);
            // A refused key keeps its fingerprint and description for the session's report.
            if (!response) {
                ivra::log_info(owner, L"The response of confirmation about known_hosts was not found.");
                return result;
            }
            auto* confirmation = dynamic_cast<ivra::IvraConfirmationEventResponse*>(response.get());
            // A response of another type casts to null and counts as a refusal.
            if (!confirmation || !confirmation->is_yes()) return result;
            break;
        }
        default:
            throw ivra::IvraIllegalStateException(owner);
    }
    if (pending) {
        *pending = std::move(candidate);
    } else {
        try {
            KyvsKnownHostsFile::add_entry(path, *candidate);
        } catch (const ivra::IvraIOException& e) {
            log_caught(L"An I/O error occurred in processing a known_hosts file.", e);
            // An accepted key that can't be recorded is refused, and the empty result drops its
            // fingerprint and description too.
            return {};
        }
    }
    result.trusted = true;
    return result;
}

KyvpKnownHostsKeyConfirmationEventDefaultHandler& KyvpKnownHostsKeyConfirmationEventDefaultHandler::instance() {
    static KyvpKnownHostsKeyConfirmationEventDefaultHandler handler;
    return handler;
}

std::wstring KyvpKnownHostsKeyConfirmationEventDefaultHandler::question(const KyvpKnownHostsKeyConfirmationEvent& e) {
    std::wstring text;
    // `changed` is tested first, so the warning wins if an event carries both flags.
    if (e.changed)
        text =
            L"!![WARNING] A server key might be changed or unexpected key might be requested.!!\nA new RSA key "
            L"fingerprint is " +
            e.digest_name + L":" + e.fingerprint +
            L"\nIf your are not sure about that change please contact your system administrator.\nOr continue if "
            L"you are sure.\n";
    else if (e.unknown)
        text = L"A secure connection for host " + e.host + L" can't be established.\nRSA key fingerprint is " +
               e.digest_name + L": " + e.fingerprint + L".\n";
    else
        throw ivra::IvraInteractionException(
            L"_kyv::proto::interaction::handler::KyvpKnownHostsKeyConfirmationEventDefaultHandler");
    return text + L"Are you sure you want to continue connecting [yes/no] ?";
}

std::unique_ptr<KyvpKnownHostsKeyConfirmationEventResponse> KyvpKnownHostsKeyConfirmationEventDefaultHandler::respond(
    KyvpKnownHostsKeyConfirmationEvent& event) {
    std::optional<std::wstring> answer = auth::prompt_line(question(event), 99);
    // The first character alone decides: "yes" and "Y" accept, while no input, an empty line or a
    // leading blank refuses.
    const bool yes = answer && !answer->empty() && std::towlower((*answer)[0]) == L'y';
    return KyvpKnownHostsKeyConfirmationEventResponse::create(yes);
}

}  // namespace kyv::security
