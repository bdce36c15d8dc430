#include "ops/rename/server/rename_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "base/document_roots.h"
#include "base/reason.h"
#include "base/wildcard.h"
#include "ops/framework/run_record.h"
#include "ops/framework/server/entry_paths.h"
#include "ops/framework/server/root_access.h"
#include "ops/rename/rename_operation.h"
#include "platform/filesystem.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace kyv::ops::rename {

namespace fs = std::filesystem;
using server::EntrySource;
using server::is_real_dir;
using server::lexists;
using server::Operand;
using server::ServerItem;
using server::ServerItemPtr;
using server::stripped;

namespace {

constexpr std::wstring_view invoker_owner = L"_kyv::driver::rename::initiator::KyvdiRenameRenameInvoker";
constexpr std::wstring_view events_owner = L"_kyv::driver::rename::initiator::KyvdiRenameEventListenerImpl";
// The access kinds of the document-root test (1 read, 2 write, 3 replace, 4 delete): a target is removed to be
// replaced.
constexpr int access_read = 1;
constexpr int access_write = 2;
constexpr int access_replace = 3;

std::optional<ivra::platform::FileStatus> lstat_of(const fs::path& p) {
    ivra::platform::FileStatus st;
    if (ivra::platform::link_status(p.native(), st) != 0) return std::nullopt;
    return st;
}
// Following links.
bool is_dir(const fs::path& p) {
    ivra::platform::FileStatus st;
    return ivra::platform::file_status(p.native(), st) == 0 && S_ISDIR(st.mode);
}

// The destination is a directory that receives the entries under their names.
bool into_directory(const Operand& operand) {
    return operand.several_operands || (!operand.destination_text.empty() && is_dir(operand.destination));
}

bool goes_into_directory(const ServerItem& item) {
    return (item.request_option & flag_into_directory) != 0;
}

// Where the entry goes: the destination, or inside it under the entry's name.
fs::path target_of(const ServerItem& item) {
    return goes_into_directory(item) ? item.destination / item.absolute.filename() : item.destination;
}

// The entry with its confirmation flags, chosen as it is found. One that the roots refuse goes back at once with
// 0xAFFE, and its flags say nothing of what is there.
ServerItemPtr make_item(const Operand& operand, std::wstring record_path, const fs::path& source,
                        const KyvdDocumentRoots* roots) {
    auto item = std::make_shared<ServerItem>();
    item->path = std::move(record_path);
    item->absolute = source;
    item->operand = operand.absolute;
    item->destination = operand.destination;
    item->several_operands = operand.several_operands;
    const bool into = into_directory(operand);
    const fs::path target = into ? item->destination / source.filename() : item->destination;
    if (!server::roots_grant(roots, source, access_read) || !server::roots_grant(roots, target, access_write)) {
        item->request_option = static_cast<std::uint8_t>(flag_source_not_dir | (into ? flag_into_directory : 0));
        item->reason = kyv::code(Reason::document_root_refused);
        return item;
    }
    item->is_dir = is_dir(source);
    const bool exists = lexists(target);
    item->request_option = static_cast<std::uint8_t>((exists ? flag_overwrite : 0) |
                                                     (item->is_dir ? flag_source_dir : flag_source_not_dir) |
                                                     (into ? flag_into_directory : 0));
    item->request_option2 = exists ? flag2_target_exists : 0;
    // A directory in the way is never replaced: the entry goes back at once.
    if (exists && (into ? is_real_dir(target) : is_dir(target))) item->reason = kyv::code(Reason::is_a_directory);
    return item;
}

// One source: the entry itself, or the names of its parent that its pattern matches (not recursive).
class RenameSource final : public EntrySource {
  public:
    RenameSource(const Operand& operand, const KyvdDocumentRoots* roots) : operand_(operand), roots_(roots) {
        source_ = stripped(operand.absolute);
        const std::wstring name = ivra::text::from_system(source_.filename().string());
        if (lexists(source_) || !has_wildcard(name)) return;
        // A name that exists is literal; otherwise a pattern over the parent.
        const CompiledPattern pattern = CompiledPattern::compile(wildcard_to_regex(name));
        std::wstring text = operand.text;
        while (text.size() > 1 && text.back() == L'/') text.pop_back();
        base_ = text.substr(0, text.size() - std::min(text.size(), name.size()));
        std::error_code ec;
        for (fs::directory_iterator it(source_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
            const std::wstring entry = ivra::text::from_system(it->path().filename().string());
            if (pattern.matches(entry)) matches_.push_back(it->path());
        }
        std::sort(matches_.begin(), matches_.end());
        pattern_ = true;
    }

    ServerItemPtr next() override {
        if (!pattern_) {
            if (done_) return nullptr;
            done_ = true;
            return make_item(operand_, operand_.text, source_, roots_);
        }
        if (matches_.empty()) return nullptr;
        const fs::path entry = matches_.front();
        matches_.pop_front();
        return make_item(operand_, base_ + ivra::text::from_system(entry.filename().string()), entry, roots_);
    }

  private:
    Operand operand_;
    const KyvdDocumentRoots* roots_;
    fs::path source_;
    bool pattern_ = false;
    bool done_ = false;
    std::wstring base_;  // the operand text before the pattern
    std::deque<fs::path> matches_;
};

bool same_file(const fs::path& a, const fs::path& b) {
    const auto x = lstat_of(a), y = lstat_of(b);
    return x && y && x->device == y->device && x->inode == y->inode;
}

}  // namespace

std::wstring RenameServer::module_class(std::uint8_t module) const {
    switch (module) {
        case 1:
            return L"_kyv::driver::rename::initiator::KyvdiRenameFileFinder";
        case 2:
            return L"_kyv::driver::rename::initiator::KyvdiRenameFileRequester";
        default:
            return std::wstring(invoker_owner);
    }
}

std::uint16_t RenameServer::check(const Operand& operand, std::uint32_t) const {
    if (operand.destination_text.empty()) return kyv::code(Reason::file_not_found);
    if (!operand.several_operands) return 0;
    if (!lexists(operand.destination)) return kyv::code(Reason::file_not_found);
    if (!is_dir(operand.destination)) return kyv::code(Reason::not_a_directory);
    return 0;
}

std::uint16_t RenameServer::check_request(const Operand& first, std::uint32_t option_word) const {
    return check(first, option_word);
}

// A confirmation answered "already exists" (-N) skips that file only.
bool RenameServer::ends_operation(std::uint16_t reason, bool notification) const {
    if (!notification && reason == kyv::code(Reason::file_exists)) return false;
    return (reason & 0x8000) != 0;
}

std::unique_ptr<EntrySource> RenameServer::entries(const Operand& operand, std::uint32_t) const {
    return std::make_unique<RenameSource>(operand, roots_);
}

void RenameServer::fill(const ServerItem& item, bool notification, WireItem& wire) const {
    const std::uint8_t kind_bit = item.is_dir ? flag_source_dir : flag_source_not_dir;
    if (notification) {
        // The client knows the file by its number: no path, no source index.
        wire.request_type = kind_result;
        wire.option = static_cast<std::uint8_t>(kind_bit | (item.result_flags & flag_renamed));
        wire.target_index = 0;
        wire.with_source = false;
        return;
    }
    wire.request_type = kind_confirm;
    wire.option = item.request_option;
    wire.option2 = item.request_option2;
    wire.with_source = true;
}

// Moves the source over its target with one rename(2): the target is replaced only by a rename that succeeds,
// and a source and target that are one file (by device and inode, whatever their spelling) are refused. Under -i
// a target that its confirmation did not name is not replaced.
std::uint16_t RenameServer::act(ServerItem& item, std::uint32_t option_word, bool) const {
    const fs::path& source = item.absolute;
    const fs::path target = target_of(item);
    const bool into = goes_into_directory(item);
    // The file's path and the destination, as given or as the directory that receives the file.
    const std::wstring from = ivra::text::from_system(source.string());
    const std::wstring to = ivra::text::from_system(item.destination.string());
    ivra::log_debug(events_owner, L"file_on_renaming %u, %ls ...", item.file_number, item.path.c_str());
    if (into)
        ivra::log_debug(invoker_owner, L"rename_file_to_dir %ls => %ls ...", from.c_str(), to.c_str());
    else
        ivra::log_debug(invoker_owner, L"rename_file_to_file %ls => %ls ...", from.c_str(), to.c_str());
    if (into) {
        const fs::path destination = target.parent_path();
        ivra::platform::FileStatus st;
        if (ivra::platform::file_status(destination.native(), st) != 0) return kyv::code(Reason::file_not_found);
        if (!S_ISDIR(st.mode)) return kyv::code(Reason::not_a_directory);
    } else if (lexists(target)) {
        if (is_dir(target)) return kyv::code(Reason::is_a_directory);
        if ((option_word & no_overwrite) != 0) return kyv::code(Reason::file_exists);
    }
    if (!lexists(source)) return kyv::code(Reason::file_not_found);
    if (same_file(source, target)) return kyv::code(Reason::same_file);
    const std::uint16_t refused = kyv::code(Reason::document_root_refused);
    if (!server::roots_grant(roots_, source, access_read) || !server::roots_grant(roots_, target, access_write))
        return refused;
    if (into && lexists(target)) {
        if ((option_word & no_overwrite) != 0) return kyv::code(Reason::file_exists);
        if (is_real_dir(target)) return kyv::code(Reason::is_a_directory);
    }
    // Under -i a file is replaced only after a question that named it: one that appeared since (an earlier file of
    // this run moved there) stays.
    if ((option_word & interactive) != 0 && (item.request_option & flag_overwrite) == 0 && lexists(target))
        return kyv::code(Reason::file_exists);
    // What the rename replaces is deleted: the destination itself always, an entry in a directory when there.
    if ((!into || lexists(target)) && !server::roots_grant(roots_, target, access_replace)) return refused;
    if (const int error = ivra::platform::rename_path(source.native(), target.native()); error != 0) {
        ivra::log_info(invoker_owner, L"A file was not renamed (%ls: %ls).", item.path.c_str(),
                       ivra::string::format_error_local(error).c_str());
        return kyv::code(Reason::rename_failed);
    }
    item.result_flags = flag_renamed;
    item.made_from = source;
    item.made = target;
    ivra::log_debug(events_owner, L"file_on_renamed %u, renamed=%d, %ls ...", item.file_number, 1, item.path.c_str());
    return 0;
}

std::vector<std::wstring> RenameServer::option_lines(std::uint32_t word) const {
    const auto yes_no = [word](std::uint32_t bit) { return (word & bit) != 0 ? L"yes" : L"no"; };
    return {std::wstring(L"OPT force ") + yes_no(force), std::wstring(L"OPT interactive ") + yes_no(interactive),
            std::wstring(L"OPT no_overwrite ") + yes_no(no_overwrite), L"OPT dest_dir no", L"OPT no_dest_dir no"};
}

std::wstring RenameServer::label_path(const server::Operand& operand, std::uint32_t) const {
    return ivra::text::from_system(operand.absolute.string());
}

std::wstring RenameServer::line_path(const ServerItem& item) const {
    return ivra::text::from_system(item.absolute.string());
}

// A renamed file: "FileRenamed[FM] FROM TO" once renamed, "FM FROM TO" at its end.
std::wstring RenameServer::log_text(const ServerItem& item, bool completed) const {
    if ((item.result_flags & flag_renamed) == 0) return {};
    const std::wstring from = printable(ivra::text::from_system(item.made_from.string()));
    const std::wstring to = printable(ivra::text::from_system(item.made.string()));
    return (completed ? L"FM " : L"FileRenamed[FM] ") + from + L" " + to;
}

const RenameServer& server_operation() {
    static const RenameServer op;
    return op;
}

}  // namespace kyv::ops::rename
