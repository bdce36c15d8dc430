#include "ops/list/server/list_server.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/document_roots.h"
#include "base/protocol_version.h"
#include "base/reason.h"
#include "base/string_converter.h"
#include "ops/framework/run_record.h"
#include "ops/list/list_operation.h"
#include "platform/child_process.h"
#include "proto/struct/data_chunk.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ops::list {

namespace {

constexpr wchar_t listing_command[] = L"ls";
// The access kind of the document-root test: reading (1 read, 2 write, 3 replace, 4 delete).
constexpr int access_read = 1;
// The listing's exit code when every path was refused.
constexpr std::uint16_t all_rejected = 2;

// The options text split at blanks. Each word must be an option ("-..."): anything else would name a path.
std::optional<std::vector<std::string>> option_words(const std::wstring& text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != L' ' && text[j] != L'\t') ++j;
        if (j > i) {
            const std::wstring word = text.substr(i, j - i);
            if (word[0] != L'-' || word == L"--") return std::nullopt;
            words.push_back(ivra::text::to_system(word));
        }
        i = j;
    }
    return words;
}

// Where a piece of at most `limit` bytes of `line` may end: not inside a UTF-8 sequence.
std::size_t piece_end(const std::string& line, std::size_t from, std::size_t limit) {
    std::size_t end = std::min(line.size(), from + limit);
    if (end == line.size()) return end;
    std::size_t back = end;
    while (back > from && (static_cast<unsigned char>(line[back]) & 0xC0) == 0x80) --back;
    return back > from ? back : end;
}

// The options text of the Request's TextBlock body; empty without one.
std::wstring options_text(const server::TextRequest& request) {
    std::wstring options;
    for (const proto::Body& b : *request.bodies) {
        if (const auto* text = std::get_if<proto::TextBlockBody>(&b))
            options = request.converter->decode_from_transfer(text->block.text);
    }
    return options;
}

}  // namespace

std::vector<std::wstring> ListServer::option_lines(const server::TextRequest& request) const {
    return {std::wstring(L"OPT query_type ") + ((request.option_word & query) != 0 ? L"yes" : L"no"),
            L"OPT options " + printable(options_text(request))};
}

server::TextOutcome ListServer::produce(const server::TextRequest& request, server::TextSink& sink) const {
    // The query's answer does not wait for the paths.
    const bool query_only = (request.option_word & query) != 0;
    if (query_only && !sink.push(listing_command, false)) return {};
    const std::filesystem::path base(ivra::text::to_system(request.current_dir));

    // Each path, absolute, passes the document roots or is rejected; no path lists the session's folder.
    std::vector<std::string> accepted;
    std::vector<std::string> rejected;
    bool received = false;
    // The roots judge the path with its links and ".." resolved, as the listing command will reach it. A permitted
    // path goes to the server log as `shown` when it arrives, whether or not a listing follows (a query, refused
    // options, a missing session folder).
    const auto add = [&](const std::filesystem::path& p, const std::wstring& shown) {
        const std::filesystem::path absolute = p.is_relative() ? base / p : p;
        ivra::log_debug(producer_class(), L"add_path %ls", ivra::text::from_system(p.string()).c_str());
        std::error_code unresolved;
        std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, unresolved);
        if (unresolved) resolved = absolute.lexically_normal();
        const std::wstring wide = ivra::text::from_system(resolved.string());
        if (roots_ == nullptr || roots_->check_path(wide, access_read, wide, false)) {
            accepted.push_back(p.string());
            sink.log(L"ListFilesRawFormat[LR] " + printable(shown));
        } else
            rejected.push_back(absolute.string());
    };
    while (std::optional<std::wstring> path = sink.next_operand()) {
        received = true;
        add(std::filesystem::path(ivra::text::to_system(*path)), *path);
    }
    if (sink.aborted() || query_only) return {};

    // No path lists the session's folder, which must then exist.
    std::error_code ec;
    if (!received) {
        if (!std::filesystem::is_directory(base, ec)) {
            ivra::log_info(producer_class(), L"The session's folder is not a directory: %ls",
                           printable(request.current_dir).c_str());
            return {.reason = kyv::code(Reason::worker_exception)};
        }
        add(base, ivra::text::from_system(base.string()));
    }
    // The rejections come first, whatever becomes of the listing.
    for (const std::string& r : rejected) {
        const std::wstring line = std::wstring(listing_command) + L": cannot access '" + ivra::text::from_system(r) +
                                  L"' : Rejected by access control on document root configuration.";
        if (!sink.push(line, true)) return {};
    }
    // Clients before version 1.1 get no exit code.
    const auto exit_code = [&](std::uint16_t code) -> std::optional<std::uint16_t> {
        if (request.session_version < make_proto_ver(1, 0))
            ivra::log_warning(producer_class(),
                              L"Unexpected protocol version was detected for listing files in raw "
                              L"format.");
        if (request.session_version <= make_proto_ver(1, 0)) return std::nullopt;
        return code;
    };
    if (accepted.empty()) return {.exit_code = exit_code(all_rejected)};

    const std::wstring options = options_text(request);
    const auto words = option_words(options);
    if (!words) {
        // A refused argument of the listing command ends the worker as any exception without a code does.
        ivra::log_info(producer_class(), L"Refused options for listing files: %ls", printable(options).c_str());
        return {.reason = kyv::code(Reason::worker_exception)};
    }
    if (!std::filesystem::is_directory(base, ec)) return {.reason = kyv::code(Reason::file_not_found)};

    std::vector<std::string> arguments{ivra::text::to_system(listing_command)};
    arguments.insert(arguments.end(), words->begin(), words->end());
    arguments.push_back("--");
    arguments.insert(arguments.end(), accepted.begin(), accepted.end());
    std::optional<ivra::platform::ChildProcess> child;
    try {
        child.emplace(arguments, base.string());
    } catch (const std::system_error& e) {
        ivra::log_info(producer_class(), L"Invoking a command to list files failed (%hs).", e.what());
        return {.reason = kyv::code(Reason::internal_failure)};
    }
    // Output lines end at CR or LF, a CR LF pair being one line end; a last line without one ends unmarked.
    std::string pending;
    bool after_cr = false;  // the last line ended at a CR: an LF right after it belongs to that line end
    char buffer[8192];
    const auto send_line = [&](const std::string& line, bool ends_line) {
        std::size_t from = 0;
        do {
            const std::size_t end = piece_end(line, from, max_block_bytes);
            const bool last = end == line.size();
            if (!sink.push(ivra::text::from_system(line.substr(from, end - from)), last && ends_line)) return false;
            from = end;
        } while (from < line.size());
        return true;
    };
    for (;;) {
        const std::size_t n = child->read(buffer, sizeof buffer);
        if (n == 0) break;
        pending.append(buffer, n);
        std::size_t start = 0;
        for (;;) {
            if (after_cr && start < pending.size()) {
                if (pending[start] == '\n') ++start;
                after_cr = false;
            }
            const std::size_t end = pending.find_first_of("\r\n", start);
            if (end == std::string::npos) break;
            if (!send_line(pending.substr(start, end - start), true)) {
                child->kill();
                return {};
            }
            after_cr = pending[end] == '\r';
            start = end + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty() && !send_line(pending, false)) {
        child->kill();
        return {};
    }
    const int status = child->wait();
    if (status != 0)
        ivra::log_info(producer_class(), L"Child process terminated with a status not successful (%u).",
                       static_cast<unsigned>(status));
    return {.exit_code = exit_code(static_cast<std::uint16_t>(status))};
}

const ListServer& server_operation() {
    static const ListServer operation;
    return operation;
}

}  // namespace kyv::ops::list
