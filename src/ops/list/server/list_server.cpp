#include "ops/list/server/list_server.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/reason.h"
#include "base/string_converter.h"
#include "ops/list/list_operation.h"
#include "platform/child_process.h"
#include "proto/struct/data_chunk.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ops::list {

namespace {

constexpr wchar_t listing_command[] = L"ls";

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

}  // namespace

server::TextOutcome ListServer::produce(const server::TextRequest& request, server::TextSink& sink) const {
    if ((request.option_word & query) != 0) {
        sink.push(listing_command, false);
        return {};
    }
    std::wstring options;
    for (const proto::Body& b : *request.bodies) {
        if (const auto* text = std::get_if<proto::TextBlockBody>(&b))
            options = request.converter->decode_from_transfer(text->block.text);
    }
    const auto words = option_words(options);
    if (!words) {
        ivra::log_info(producer_class(), L"Refused options for listing files: %ls", options.c_str());
        return {.reason = kyv::code(Reason::access_denied)};
    }
    std::vector<std::string> arguments{ivra::text::to_system(listing_command)};
    arguments.insert(arguments.end(), words->begin(), words->end());
    arguments.push_back("--");
    const std::filesystem::path base(ivra::text::to_system(request.current_dir));
    while (std::optional<std::wstring> path = sink.next_operand()) {
        std::filesystem::path p(ivra::text::to_system(*path));
        arguments.push_back((p.is_relative() ? base / p : p).string());
    }
    if (sink.aborted()) return {};

    std::error_code ec;
    if (!std::filesystem::is_directory(base, ec)) return {.reason = kyv::code(Reason::file_not_found)};
    std::optional<ivra::platform::ChildProcess> child;
    try {
        child.emplace(arguments, base.string());
    } catch (const std::system_error& e) {
        ivra::log_info(producer_class(), L"Invoking a command to list files failed (%hs).", e.what());
        return {.reason = kyv::code(Reason::internal_failure)};
    }
    // Output lines end at LF (a CR before it belongs to the line end); a last line without one ends unmarked.
    std::string pending;
    char buffer[8192];
    const auto send_line = [&](std::string line, bool ends_line) {
        if (!line.empty() && line.back() == '\r' && ends_line) line.pop_back();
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
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (!send_line(pending.substr(start, nl - start), true)) {
                child->kill();
                return {};
            }
        }
        pending.erase(0, start);
    }
    if (!pending.empty() && !send_line(pending, false)) {
        child->kill();
        return {};
    }
    const int status = child->wait();
    return {.exit_code = static_cast<std::uint16_t>(status)};
}

const ListServer& server_operation() {
    static const ListServer operation;
    return operation;
}

}  // namespace kyv::ops::list
