/*
 * Converts sync entries to Base64 text lines and back, and keeps the temporary list file made of
 * them. append() writes a line through export_to() and record_bytes(); next() reads one through
 * create_inst_by_import(). The list goes one way: constructed, appended to, switched to reading
 * once, then read until next() gives null and removes the file. reading_ and closed_ enforce that
 * order by exceptions. The list takes no lock of its own, so callers on several threads must
 * serialise their calls, as the deleter does with its mutex.
 */
#include "driver/transfer/responder/sync_file.h"

#include <fcntl.h>

#include <cerrno>
#include <fstream>

#include "base/exception.h"
#include "platform/file.h"
#include "platform/filesystem.h"
#include "platform/host.h"
#include "runtime/charset.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/security/key_codec.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrSyncFile::class_name;
constexpr std::wstring_view list_owner = KyvdrTransferDelayedDeleteFiles::class_name;

// The lowest byte goes first: 0x2C0D with width 2 appends 0D, then 2C. Bytes above the width are
// dropped, so the value must fit.
void put_le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}
// There is no bounds check here; the caller must have made sure that at + width lies within the
// record.
std::uint64_t get_le(const ivra::Bytes& in, std::size_t at, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
    return value;
}
bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}
}  // namespace

// The base class is built before the members, so IvraFile(path) still reads the whole path before
// it is moved into path_.
KyvdtrSyncFile::KyvdtrSyncFile(std::wstring path, std::uint32_t seq, std::wstring relative)
    : KyvdtSyncFile(seq, ivra::IvraFile(path)), relative_path(std::move(relative)), path_(std::move(path)) {}

// State and status change under one lock, so a reader that holds file_mutex cannot see the new
// state with the old status.
std::uint8_t KyvdtrSyncFile::set_state_and_status_locked(std::uint8_t state, std::uint16_t status,
                                                         std::uint8_t* previous) {
    std::lock_guard lock(file_mutex);
    return set_op_state_and_status(state, status, previous);
}

std::uint8_t KyvdtrSyncFile::set_state_locked(std::uint8_t state, std::uint8_t* previous) {
    std::lock_guard lock(file_mutex);
    return set_op_state(state, previous);
}

// The fixed fields take 4 + 1 + 1 + 2 + 2 + 2 = 12 bytes. With the path "/d/a" and the relative
// path "a" the record has 12 + 4 + 1 = 17 bytes. Lengths count host bytes, not characters, so the
// texts are converted first.
std::string KyvdtrSyncFile::record_bytes() const {
    const std::string path = ivra::string::to_host_bytes(path_);
    const std::string relative = ivra::string::to_host_bytes(relative_path);
    std::string record;
    put_le(record, sync_seq, 4);
    put_le(record, op_state, 1);
    put_le(record, 0, 1);
    put_le(record, op_status, 2);
    put_le(record, path.size(), 2);
    record += path;
    put_le(record, relative.size(), 2);
    record += relative;
    return record;
}

void KyvdtrSyncFile::export_to(std::ostream& out) const {
    ivra::log_debug(owner, L"export seq=%u, %ls(%ls)", sync_seq, relative_path, path_);
    const std::string record = record_bytes();
    const std::string text = ivra::detail::base64_encode(
        ivra::ByteView(reinterpret_cast<const std::uint8_t*>(record.data()), record.size()));
    ivra::log_debug(owner, L"export base64_out : %d, path=%d, spec=%d", static_cast<int>(text.size()),
                    static_cast<int>(ivra::string::to_host_bytes(path_).size()),
                    static_cast<int>(ivra::string::to_host_bytes(relative_path).size()));
    out << text << "\r\n";
}

std::unique_ptr<KyvdtrSyncFile> KyvdtrSyncFile::create_inst_by_import(std::istream& in) {
    std::string line;
    while (line.empty()) {
        if (!std::getline(in, line)) {
            ivra::log_debug(owner, L"create_inst_by_import skipped [line_empty, maybe_eof].");
            return nullptr;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    }
    // Only the leading run of Base64 characters is decoded; whatever follows it on the line is
    // ignored.
    std::size_t length = 0;
    while (length < line.size() && is_base64_char(line[length])) ++length;
    ivra::log_debug(owner, L"create_inst_by_import base64_in %d", static_cast<int>(length));
    ivra::Bytes record;
    try {
        if (length % 4 != 0) throw ivra::IvraStdException(std::wstring(owner), L"A list line does not decode.");
        record = ivra::detail::base64_decode(std::string_view(line).substr(0, length));
    } catch (const ivra::IvraStdException&) {
        // Already the type that callers are promised; other library errors are wrapped into it
        // below.
        throw;
    } catch (const ivra::IvraException& e) {
        throw ivra::IvraStdException(std::wstring(owner), L"A list line does not decode.", e);
    }
    if (record.size() < 12) throw ivra::IvraStdException(std::wstring(owner), L"A list line is too short.");
    const auto seq = static_cast<std::uint32_t>(get_le(record, 0, 4));
    const auto state = static_cast<std::uint8_t>(record[4]);
    const auto reason = static_cast<std::uint16_t>(get_le(record, 6, 2));
    const auto path_len = static_cast<std::size_t>(get_le(record, 8, 2));
    // Checked before the second length is read, because that field's place depends on the first.
    // With a path of 4 bytes it lies at 14, the relative path starts at 16, and one byte of it
    // makes 17 in all.
    if (record.size() < 12 + path_len) throw ivra::IvraStdException(std::wstring(owner), L"A list line is too short.");
    const auto rel_len = static_cast<std::size_t>(get_le(record, 10 + path_len, 2));
    if (record.size() < 12 + path_len + rel_len) {
        throw ivra::IvraStdException(std::wstring(owner), L"A list line is too short.");
    }
    const auto* bytes = reinterpret_cast<const char*>(record.data());
    std::wstring path = ivra::string::from_host_bytes(std::string_view(bytes + 10, path_len));
    std::wstring relative = ivra::string::from_host_bytes(std::string_view(bytes + 12 + path_len, rel_len));
    ivra::log_debug(owner, L"create_inst_by_import done seq=%u, %ls(%ls)", seq, relative, path);
    auto file = std::make_unique<KyvdtrSyncFile>(std::move(path), seq, std::move(relative));
    // The constructor takes neither value, so they are put back here and the entry returns with
    // the state and reason it was written with.
    file->set_state_and_status_locked(state, reason);
    return file;
}

KyvdrTransferDelayedDeleteFiles::KyvdrTransferDelayedDeleteFiles(std::wstring directory, bool may_create)
    : directory_(std::move(directory)) {
    const ivra::IvraFile dir(directory_);
    if (!dir.exists()) {
        if (!may_create) {
            throw KyvdException(std::wstring(list_owner),
                                L"Creating a directory to save information for files deleted in delay was failed due "
                                L"to the server access list.",
                                Reason::internal_failure);
        }
        // Mode 0700 is set only on a directory made here; one that already exists keeps its mode.
        if (!dir.mkdirs() || ivra::platform::change_mode(ivra::text::to_utf8(directory_), 0700) != 0) {
            throw KyvdException(std::wstring(list_owner),
                                L"Creating a directory to save information for files deleted in delay was failed.",
                                Reason::internal_failure);
        }
    }
    list_path_ = directory_ + L"/.sync.delayed_delete." + std::to_wstring(ivra::platform::process_id());
    // Only this process reads the list back: a new file that nobody else can read or have placed there.
    const std::string list = ivra::text::to_utf8(list_path_);
    int error = 0;
    auto fd = ivra::platform::open_file(list, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, error);
    if (error == EEXIST && ivra::platform::remove_file(list) == 0) {
        // A list left by an earlier process of the same number.
        fd = ivra::platform::open_file(list, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, error);
    }
    // A standard stream cannot ask for exclusive creation or mode 0600, so the file is made first
    // and then opened by name.
    if (error == 0) stream_ = std::make_unique<std::fstream>(list, std::ios::out | std::ios::binary);
    // stream_ is still null when error is set, so error must be tested first.
    if (error != 0 || !*stream_) {
        throw ivra::IvraFileNotFoundException(std::wstring(list_owner), L"Opening " + list_path_ + L" was failed.");
    }
    ivra::log_debug(list_owner, L"setup done %ls", list_path_);
}

KyvdrTransferDelayedDeleteFiles::~KyvdrTransferDelayedDeleteFiles() = default;

void KyvdrTransferDelayedDeleteFiles::append(const KyvdtrSyncFile& file) {
    if (reading_ || closed_ || !stream_) {
        throw ivra::IvraIllegalStateException(std::wstring(list_owner), L"The list is not being written.");
    }
    file.export_to(*stream_);
}

void KyvdrTransferDelayedDeleteFiles::switch_to_reading() {
    if (reading_ || closed_) throw ivra::IvraIllegalStateException(std::wstring(list_owner), L"Already read.");
    // Closing writes out what is still buffered; without it the reader could miss the last lines.
    stream_->close();
    stream_ = std::make_unique<std::fstream>(ivra::text::to_utf8(list_path_), std::ios::in | std::ios::binary);
    if (!*stream_) {
        throw ivra::IvraFileNotFoundException(std::wstring(list_owner), L"Opening " + list_path_ + L" was failed.");
    }
    reading_ = true;
}

std::unique_ptr<KyvdtrSyncFile> KyvdrTransferDelayedDeleteFiles::next() {
    if (closed_ || !reading_) throw ivra::IvraIllegalStateException(std::wstring(list_owner), L"The list is closed.");
    auto file = KyvdtrSyncFile::create_inst_by_import(*stream_);
    if (file) return file;
    // The end of the list closes it for good: the stream is released before the file is removed,
    // and with closed_ set a further call throws instead of returning null again.
    stream_.reset();
    ivra::platform::remove_file(ivra::text::to_utf8(list_path_));
    closed_ = true;
    ivra::log_debug(list_owner, L"close done %ls", list_path_);
    return nullptr;
}

}  // namespace kyv::driver::transfer::responder
