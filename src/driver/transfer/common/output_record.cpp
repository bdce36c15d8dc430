/*
 * Writes the application output of a transfer as text lines and reads it back when a transfer is
 * resumed. The writer puts the source, destination and option headers first, then one line for
 * each record, and the number of sources decides on both sides whether a record carries a source
 * field. The parser reads forward through one stream that headers and records share, so open()
 * must come first and again before a second pass. The finder looks records up by source and path,
 * and check_resume_headers compares the headers with the transfer now asked for.
 */
#include "driver/transfer/common/output_record.h"

#include <cwctype>

#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer {

namespace {

// The next field up to a blank; `rest` moves past that blank (to npos at the end of the line).
std::optional<std::wstring_view> next_field(std::wstring_view& rest, bool& more) {
    // Each single blank ends a field, so two in a row give an empty field between them. A line
    // that ends in a blank leaves `more` true with an empty rest, which tells "DST " from "DST".
    if (!more) return std::nullopt;
    const std::size_t blank = rest.find(L' ');
    std::wstring_view field = rest.substr(0, blank);
    if (blank == std::wstring_view::npos) {
        more = false;
        rest = {};
    } else {
        rest = rest.substr(blank + 1);
    }
    return field;
}

std::optional<std::uint64_t> parse_number(std::wstring_view text, int base) {
    // The limit of 16 characters rules out overflow: 16 hexadecimal digits just fill 64 bits, and
    // 16 decimal digits stay below them. Leading zeros count towards the limit.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t value = 0;
    for (wchar_t c : text) {
        int digit = -1;
        if (c >= L'0' && c <= L'9') digit = c - L'0';
        if (base == 16 && c >= L'a' && c <= L'f') digit = c - L'a' + 10;
        if (base == 16 && c >= L'A' && c <= L'F') digit = c - L'A' + 10;
        if (digit < 0) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

bool starts_with_ignoring_case(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && ivra::text::iequals_ascii(text.substr(0, prefix.size()), prefix);
}

// "SRC" and a decimal index.
std::optional<std::uint32_t> source_field_index(std::wstring_view field) {
    if (!starts_with_ignoring_case(field, L"SRC")) return std::nullopt;
    // "SRC12" gives 12; "SRC" alone leaves an empty text, which parse_number refuses.
    auto index = parse_number(field.substr(3), 10);
    if (!index || *index > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(*index);
}

std::wstring line_safe(std::wstring_view path) {
    std::wstring safe(path);
    for (wchar_t& c : safe) {
        // A line break within a path would end the line early and make the reader take the
        // remainder for a line of its own.
        if (c == L'\r' || c == L'\n') c = L'?';
    }
    return safe;
}

}  // namespace

std::wstring_view record_status_word(RecordStatus status) noexcept {
    switch (status) {
        case RecordStatus::ok:
            return L"OK";
        case RecordStatus::ng:
            return L"NG";
        case RecordStatus::st:
            return L"ST";
        case RecordStatus::sw:
            return L"SW";
    }
    // Reached only by a value outside the enumeration, which is then reported as a failure.
    return L"NG";
}

std::wstring_view record_kind_word(RecordKind kind) noexcept {
    switch (kind) {
        case RecordKind::file:
            return L"FT";
        case RecordKind::dir_enter:
            return L"DE";
        case RecordKind::dir_exit:
            return L"DX";
        case RecordKind::sync_delete:
            return L"FS";
    }
    return L"FT";
}

std::wstring no_app_io_value(bool on, std::uint32_t files, std::int64_t file_size) {
    return ivra::format_printf(L"%ls num_files %u file_size %lld", yes_no(on), static_cast<unsigned>(files),
                               static_cast<long long>(file_size));
}

std::unique_ptr<KyvdtOutputWriter> KyvdtOutputWriter::create(const std::wstring& path, const OutputHeaders& headers) {
    // Null is returned both when the file cannot be opened and when the headers cannot be written,
    // so a writer that the caller receives has its headers in place.
    auto file = ivra::LogFile::open(path, true, false, true);
    if (!file) return nullptr;
    auto writer = std::make_unique<KyvdtOutputWriter>(std::move(file), headers.sources.size());
    if (!writer->file_->write(header_lines(headers))) return nullptr;
    return writer;
}

std::wstring KyvdtOutputWriter::header_lines(const OutputHeaders& headers) {
    std::wstring text;
    for (std::size_t i = 0; i < headers.sources.size(); ++i) {
        // One source gives "SRC path", several give "SRC0 path", "SRC1 path" and so on.
        // parse_header insists on the same two forms, so both must change together.
        text += headers.sources.size() == 1
                    ? ivra::format_printf(L"SRC %ls\n", line_safe(headers.sources[i]))
                    : ivra::format_printf(L"SRC%u %ls\n", static_cast<unsigned>(i), line_safe(headers.sources[i]));
    }
    text += ivra::format_printf(L"DST %ls\n", line_safe(headers.destination));
    for (const auto& [name, value] : headers.options) text += ivra::format_printf(L"OPT %ls %ls\n", name, value);
    return text;
}

std::wstring KyvdtOutputWriter::record_line(RecordStatus status, std::uint16_t reason, RecordKind kind,
                                            std::uint32_t sequence, std::optional<std::uint32_t> source_index,
                                            std::wstring_view path) {
    // The other two states have no reason code yet still fill its place with "----", so the fields
    // after it keep their positions for parse_record.
    const bool has_reason = status == RecordStatus::ok || status == RecordStatus::ng;
    std::wstring line(record_status_word(status));
    // For status ok, reason 0, a file, sequence 26 and source 1 the line becomes "OK 0000 FT
    // 0000001A SRC1 a.txt". The path comes last because it may itself contain blanks.
    line += has_reason ? ivra::format_printf(L" %04X ", static_cast<unsigned>(reason)) : std::wstring(L" ---- ");
    line += record_kind_word(kind);
    line += ivra::format_printf(L" %08X ", static_cast<unsigned>(sequence));
    if (source_index && kind != RecordKind::sync_delete) {
        line += ivra::format_printf(L"SRC%u ", static_cast<unsigned>(*source_index));
    }
    line += line_safe(path);
    return line;
}

bool KyvdtOutputWriter::write_line(std::wstring line) {
    line += L'\n';
    return file_->write(line);
}

bool KyvdtOutputWriter::write_record(RecordStatus status, std::uint16_t reason, RecordKind kind, std::uint32_t sequence,
                                     std::uint32_t source_index, std::wstring_view path) {
    return write_line(
        record_line(status, reason, kind, sequence, sources_ >= 2 ? std::optional(source_index) : std::nullopt, path));
}

bool KyvdtOutputWriter::write_omitted(std::uint64_t count) {
    // The count stands where a record has its sequence and "FILES OMITTED" where it has its path;
    // parse_record knows the line by that text and skips it.
    return write_line(ivra::format_printf(L"SW ---- FT %llu FILES OMITTED", static_cast<unsigned long long>(count)));
}

bool KyvdtOutputWriter::write_exit(std::uint32_t status, std::uint16_t reason) {
    // "EXIT" is no status word, so next_record passes over this line.
    return write_line(
        ivra::format_printf(L"EXIT %u REASON %04X", static_cast<unsigned>(status), static_cast<unsigned>(reason)));
}

std::unique_ptr<KyvdtOutputParser> KyvdtOutputParser::create(std::wstring path, std::uint32_t sources) {
    return std::make_unique<KyvdtOutputParser>(std::move(path), sources);
}

void KyvdtOutputParser::open() {
    // The old stream goes first, so after a failed reopening read_line() throws instead of reading
    // on from the earlier position.
    in_.reset();
    auto stream = std::make_unique<std::ifstream>(ivra::text::to_system(path_), std::ios::binary);
    if (!stream->is_open()) {
        throw ivra::IvraFileNotFoundException(std::wstring(class_name),
                                              L"Opening a file to read the application output.");
    }
    in_ = std::move(stream);
}

std::optional<std::wstring> KyvdtOutputParser::read_line() {
    if (!in_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"The file is not open.");
    buffer_.clear();
    // Tells an empty line, which is returned as an empty string, from the end of the input, which
    // gives no value. A last line without a line break still counts.
    bool any = false;
    for (int c = in_->get(); c != std::char_traits<char>::eof(); c = in_->get()) {
        any = true;
        if (c == '\n') break;
        // A lone carriage return ends a line too; a line feed right after it is swallowed so that
        // the pair does not yield an extra empty line.
        if (c == '\r') {
            if (in_->peek() == '\n') in_->get();
            break;
        }
        buffer_ += static_cast<char>(c);
    }
    if (!any) return std::nullopt;
    // The lines were written as UTF-8 (the log file's form), whatever the host's character set is.
    return ivra::text::from_utf8(buffer_);
}

std::unique_ptr<KyvdtOutputHeader> KyvdtOutputParser::next_header() {
    while (std::optional<std::wstring> line = read_line()) {
        // Lines that are no header are skipped, records included, so a search that returns null
        // has read the file to its end. A malformed header throws out of this loop.
        if (auto header = parse_header(*line, sources_)) return header;
    }
    return nullptr;
}

std::unique_ptr<KyvdtOutputRecord> KyvdtOutputParser::next_record() {
    while (std::optional<std::wstring> line = read_line()) {
        if (auto record = parse_record(*line, sources_)) return record;
    }
    return nullptr;
}

std::unique_ptr<KyvdtOutputHeader> KyvdtOutputParser::parse_header(std::wstring_view line, std::uint32_t sources) {
    std::wstring_view rest = line;
    bool more = true;
    // The first call cannot come back empty-handed since `more` starts true; an empty line gives
    // an empty field, which matches no header below.
    const std::wstring_view first = *next_field(rest, more);
    auto header = std::make_unique<KyvdtOutputHeader>();
    if (ivra::text::iequals_ascii(first, L"DST")) {
        header->kind = KyvdtOutputHeader::dst;
        header->name = L"DST";
    } else if (ivra::text::iequals_ascii(first, L"TRANSFER")) {
        header->kind = KyvdtOutputHeader::transfer;
        header->name = L"TRANSFER";
    } else if (starts_with_ignoring_case(first, L"SRC")) {
        header->kind = KyvdtOutputHeader::src;
        header->name = L"SRC";
        // With one source the word must be exactly "SRC"; with more it needs an index. The index
        // is not compared with the number of sources here, as check_resume_headers compares it
        // with the position.
        if (sources < 2) {
            if (first.size() != 3) {
                throw ivra::IvraIllegalArgumentException(std::wstring(class_name),
                                                         L"A source header has an index with one source.");
            }
        } else {
            auto index = source_field_index(first);
            if (!index) {
                throw ivra::IvraRuntimeException(std::wstring(class_name), L"A source header has no index.");
            }
            header->source_index = *index;
        }
    } else {
        return nullptr;
    }
    // Only a missing blank is an error: "DST" throws, while "DST " is a header with an empty
    // value.
    if (!more) throw ivra::IvraIllegalArgumentException(std::wstring(class_name), L"A header line has no value.");
    // The value is the whole remainder, so blanks within a path survive.
    header->value = std::wstring(rest);
    header->line = std::wstring(line);
    return header;
}

std::unique_ptr<KyvdtOutputRecord> KyvdtOutputParser::parse_record(std::wstring_view line, std::uint32_t sources) {
    std::wstring_view rest = line;
    bool more = true;
    const std::wstring_view status = *next_field(rest, more);
    const bool with_reason = ivra::text::iequals_ascii(status, L"OK") || ivra::text::iequals_ascii(status, L"NG");
    const bool without_reason = ivra::text::iequals_ascii(status, L"SW") || ivra::text::iequals_ascii(status, L"ST");
    // Null means "not a record" and makes next_record go on to the next line, so headers and the
    // exit line may stand in the same file.
    if (!with_reason && !without_reason) return nullptr;
    auto record = std::make_unique<KyvdtOutputRecord>();
    record->status = std::wstring(status);

    const auto reason = next_field(rest, more);
    if (!reason) return nullptr;
    if (with_reason) {
        // An unreadable reason counts as 0 and does not reject the record. The cast keeps the low
        // 16 bits, so "12345" is stored as 2345 hexadecimal.
        record->reason = static_cast<std::uint16_t>(parse_number(*reason, 16).value_or(0));
    } else if (*reason != L"----") {
        return nullptr;
    }
    const auto kind = next_field(rest, more);
    const auto sequence = next_field(rest, more);
    if (!kind || !sequence) return nullptr;
    record->kind = std::wstring(*kind);
    // Written with eight hexadecimal digits: "0000001A" becomes 26. As with the reason, unreadable
    // text gives 0.
    record->sequence = static_cast<std::uint32_t>(parse_number(*sequence, 16).value_or(0));

    // The caller's number of sources must match that of the written file: with one source here, a
    // field such as "SRC0" would be taken as the start of the path.
    if (sources >= 2) {
        const auto source = next_field(rest, more);
        if (!source) return nullptr;
        auto index = source_field_index(*source);
        if (!index) return nullptr;
        if (*index >= sources) {
            ivra::log_warning(class_name, L"Unexpected source index was found (numberOfSources=%u, index=%u).",
                              static_cast<unsigned>(sources), static_cast<unsigned>(*index));
            return nullptr;
        }
        record->source_index = *index;
    }
    // A record needs a path that is not empty; a line cut off before it is skipped like any other
    // foreign line.
    if (!more || rest.empty()) return nullptr;
    // The count of waiting files that were not listed.
    if (ivra::text::iequals_ascii(status, L"SW") && rest == L"FILES OMITTED") return nullptr;
    record->path = std::wstring(rest);
    return record;
}

std::unique_ptr<KyvdtOutputRecordFinder> KyvdtOutputRecordFinder::create(KyvdTransferOutputParser* parser) {
    if (parser == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    // Opening here starts the search at the first line, whatever was read through this parser
    // before.
    parser->open();
    return std::make_unique<KyvdtOutputRecordFinder>(parser);
}

std::unique_ptr<KyvdtOutputRecord> KyvdtOutputRecordFinder::take_record(const std::wstring& path,
                                                                        std::uint32_t source_index) {
    if (parser_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No parser is set.");
    Key wanted{source_index, path};
    // Records passed over by earlier calls are served from the buffer. If the file lists a, b, c
    // and c is asked for first, a and b are kept, and a later request for a reads nothing. Each
    // record is handed out once, as it leaves the buffer here.
    if (auto found = buffer_.find(wanted); found != buffer_.end()) {
        if (!found->second) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"Internal error.");
        auto record = std::move(found->second);
        buffer_.erase(found);
        return record;
    }
    while (auto record = parser_->next_record()) {
        // Records of directories and deletions are read and dropped, so they use no room in the
        // buffer. The plain comparison merely spares the usual spelling the slower one.
        if (record->kind != L"FT" && !ivra::text::iequals_ascii(record->kind, L"FT")) continue;
        if (record->source_index == source_index && record->path == path) return record;
        Key key{record->source_index, record->path};
        // Of several buffered records with the same source and path the first in the file stays
        // and later ones are dropped.
        if (buffer_.contains(key)) continue;
        // At the limit the search ends without the record just read being kept, so null means
        // either that the file is exhausted or that the buffer is full.
        if (buffer_.size() >= max_buffered) return nullptr;
        buffer_.emplace(std::move(key), std::move(record));
    }
    return nullptr;
}

bool check_resume_headers(KyvdTransferOutputParser& parser, const std::vector<std::wstring>& sources,
                          const std::wstring& destination) {
    constexpr std::wstring_view owner = L"_kyv::driver::transfer::KyvdtOutputParser";
    // Transfer headers may stand anywhere between the others; skipping them here leaves just
    // sources and destination to compare.
    auto next = [&parser]() {
        auto header = parser.next_header();
        while (header && header->kind == KyvdtOutputHeader::transfer) header = parser.next_header();
        return header;
    };
    try {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            auto header = next();
            const auto at = static_cast<unsigned>(i);
            if (!header) {
                ivra::log_warning(owner, L"A source path was not found in the resuming information (%u, %ls).", at,
                                  sources[i]);
                return false;
            }
            // Sources must come in the same order with the same text: for the second source the
            // header needs index 1 and an exactly equal path, letter case included.
            if (header->kind != KyvdtOutputHeader::src || header->source_index != i || header->value != sources[i]) {
                ivra::log_warning(owner,
                                  L"A source path is invalid with the resuming information (at=%u, path=%ls, "
                                  L"resume_info[type=%ls, at=%u, path=%ls]).",
                                  at, sources[i], header->name, static_cast<unsigned>(header->source_index),
                                  header->value);
                return false;
            }
        }
        auto header = next();
        if (!header) {
            ivra::log_warning(owner, L"A destination path was not found in the resuming information ( %ls).",
                              destination);
            return false;
        }
        if (header->kind != KyvdtOutputHeader::dst || header->value != destination) {
            ivra::log_warning(owner,
                              L"A destination path is invalid with the resuming information (path=%ls, "
                              L"resume_info[type=%ls, at=%u, path=%ls]).",
                              destination, header->name, static_cast<unsigned>(header->source_index), header->value);
            return false;
        }
        // Looking for one more header catches a file written for more sources than are given now.
        // When none is found the parser stands at the end of its input, so records need a new
        // open().
        if (auto extra = next()) {
            ivra::log_warning(owner,
                              L"Unexpected header for a source path or a destination path was found (type=%ls, at=%u, "
                              L"path=%ls.",
                              extra->name, static_cast<unsigned>(extra->source_index), extra->value);
            return false;
        }
        return true;
    } catch (const ivra::IvraException& e) {
        // A malformed header or an unopened parser thus ends as a refusal to resume, with the
        // message in the log, and not as an exception for the caller.
        ivra::log_warning(owner, L"%hs", e.what());
        return false;
    }
}

}  // namespace kyv::driver::transfer
