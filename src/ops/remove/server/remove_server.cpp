// The server's remove: operands are checked (missing 0xA001, a directory without -R or -d 0xA009), then walked
// depth first. A directory is removed after its last entry, as the parent of that entry (and, with -R, as an
// ancestor left empty); with -i every non-empty directory is framed by an enter record and an exit record, and the
// exit record removes it. An operand whose last element holds "*" or "?" and does not exist under that name is a
// pattern over its parent directory: files and empty directories whose names match.
#include "ops/remove/server/remove_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>

#include "base/document_roots.h"
#include "base/exception.h"
#include "base/wildcard.h"
#include "ops/framework/run_record.h"
#include "ops/framework/server/entry_paths.h"
#include "ops/framework/server/root_access.h"
#include "ops/remove/remove_operation.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ops::remove {

namespace fs = std::filesystem;
using server::EntrySource;
using server::is_real_dir;
using server::lexists;
using server::Operand;
using server::ServerItem;
using server::ServerItemPtr;
using server::stripped;

namespace {

constexpr std::wstring_view finder_owner = L"_kyv::driver::remove::initiator::KyvdriFileFinder";
constexpr std::wstring_view remover_owner = L"_kyv::driver::remove::initiator::KyvdriFileRemover";
constexpr std::size_t max_relative_path = 2048;
constexpr int access_delete = 4;

bool is_empty_dir(const fs::path& p) {
    std::error_code ec;
    return is_real_dir(p) && fs::is_empty(p, ec) && !ec;
}
std::wstring name_of(const fs::path& p) {
    return ivra::text::from_system(p.filename().string());
}

// Whether the roots grant deleting `p`, judged as named, since a removal removes a link itself.
bool may_delete(const KyvdDocumentRoots* roots, const fs::path& p) {
    return server::roots_grant(roots, p, access_delete);
}

// One directory level of the walk.
struct Context {
    fs::path dir;
    std::wstring relative;  // "./" for the operand, "./S/" below
    std::vector<fs::path> entries;
    std::size_t cursor = 0;
    bool started = false;
    std::size_t taken = 0;
    bool enter_sent = false;
    bool exit_sent = false;
    bool self_handled = false;
    bool has_next() const { return cursor < entries.size(); }
};

class RemoveWalk final : public EntrySource {
  public:
    RemoveWalk(const Operand& operand, std::uint32_t word, const KyvdDocumentRoots* roots)
        : operand_(operand), word_(word), roots_(roots) {
        root_ = stripped(operand.absolute);
        const std::wstring name = name_of(root_);
        if (!lexists(root_) && has_wildcard(name)) {
            // A pattern over the parent; a name that exists is literal.
            pattern_ = CompiledPattern::compile(wildcard_to_regex(name));
            walk_root_ = root_.parent_path();
        } else {
            walk_root_ = root_;
        }
        operand_is_dir_ = !pattern_ && is_real_dir(root_);
        if (operand.no_disk_io && operand.dummy_count > 0 && is_real_dir(root_)) dummies_ = operand.dummy_count;
        stack_.push_back(Context{.dir = walk_root_, .relative = L"./"});
        ivra::log_debug(finder_owner, L"perform new_ctx created (stack=%zu, ctx=%p).", stack_.size() - 1,
                        static_cast<const void*>(&stack_.back()));
    }

    ServerItemPtr next() override {
        if (dummies_ > 0) return next_dummy();
        while (!stack_.empty()) {
            Context& c = stack_.back();
            ServerItemPtr item;
            const int r = step(c, item);
            if (item) return item;
            if (r == 1) continue;  // descended
            if (r == 127) stack_.pop_back();
        }
        return nullptr;
    }

  private:
    bool recursive() const { return (word_ & remove::recursive) != 0; }
    bool del_empty_dir() const { return (word_ & remove::del_empty_dir) != 0; }
    bool prompt_every() const { return (word_ & remove::prompt_every) != 0; }

    ServerItemPtr make(const fs::path& path, std::wstring relative, bool dir, bool walked) {
        auto item = std::make_shared<ServerItem>();
        item->path = std::move(relative);
        item->absolute = path;
        item->operand = root_;
        item->operand_is_dir = operand_is_dir_;
        item->is_dir = dir;
        item->walked = walked;
        if (!may_delete(roots_, path)) item->reason = kyv::code(Reason::document_root_refused);
        return item;
    }

    // The enclosing directories that the walk has left with no further entry, nearest first, up to the operand.
    void collect_ancestors(ServerItem& item) {
        if (!recursive() || stack_.empty()) return;
        const Context& c = stack_.back();
        if (!is_real_dir(c.dir) || c.has_next()) return;
        for (std::size_t i = stack_.size() - 1; i-- > 0;) {
            const Context& parent = stack_[i];
            if (parent.has_next()) break;
            item.ancestors.push_back(parent.dir);
        }
    }

    bool matches(const std::wstring& name) const { return !pattern_ || pattern_->matches(name); }

    int step(Context& c, ServerItemPtr& out) {
        const bool operand_level = stack_.size() == 1;
        if (!is_real_dir(c.dir)) {
            if (c.taken > 0 || pattern_) return 127;
            ++c.taken;
            out = make(c.dir, name_of(c.dir), false, false);
            return 0;
        }
        if (!c.started) {
            c.started = true;
            std::error_code ec;
            for (fs::directory_iterator it(c.dir, ec), end; !ec && it != end; it.increment(ec))
                c.entries.push_back(it->path());
            if (ec)
                throw KyvdException(std::wstring(finder_owner), L"A directory could not be listed.",
                                    Reason::listing_failed);
        }
        if (!c.has_next()) {
            if (c.taken > 0) {
                if (prompt_every() && !c.exit_sent && !c.self_handled) {
                    c.exit_sent = true;
                    out = make(c.dir, c.relative, true, true);
                    out->dir_exit = true;
                    collect_ancestors(*out);
                    return 0;
                }
                return 127;
            }
            // An empty directory is its own entry; under a pattern only the operand's own directory is not.
            ++c.taken;
            c.self_handled = true;
            if (pattern_ && operand_level) return 127;
            if (!del_empty_dir() && !recursive()) {
                ivra::log_debug(finder_owner, L"perform_empty_dir skipped [no_delete_empty_dir] (%ls).",
                                c.relative.c_str());
                return 127;
            }
            if (pattern_ && !matches(name_of(c.dir))) return 127;
            out = make(c.dir, c.relative, true, true);
            collect_ancestors(*out);
            return 0;
        }
        // Under a pattern too: its exit record must find the directory it closes entered.
        if (c.taken == 0 && prompt_every() && !c.enter_sent) {
            c.enter_sent = true;
            out = make(c.dir, c.relative, true, true);
            out->dir_enter = true;
            return 0;
        }
        const fs::path entry = c.entries[c.cursor++];
        ++c.taken;
        const std::wstring name = name_of(entry);
        const std::wstring relative = c.relative + name;
        if (is_real_dir(entry)) {
            if (ivra::text::to_system(relative).size() >= max_relative_path) {
                ivra::log_debug(finder_owner, L"perform_child_dir skipped [over_max_path_len] (%ls, %ls).",
                                name.c_str(), relative.c_str());
                // The subtree stays, and the run must not end as a success.
                out = make(entry, relative + L"/", true, true);
                out->reason = code(Reason::listing_failed);
                return 0;
            }
            if (!recursive()) {
                ivra::log_debug(finder_owner, L"perform_child_dir skipped [no_recursive] (%ls).", relative.c_str());
                return 0;
            }
            stack_.push_back(Context{.dir = entry, .relative = relative + L"/"});
            ivra::log_debug(finder_owner, L"perform new_child_ctx created (stack=%zu, ctx=%p).", stack_.size() - 1,
                            static_cast<const void*>(&stack_.back()));
            return 1;
        }
        if (!matches(name)) {
            ivra::log_debug(finder_owner, L"perform_file skipped [regex_not_matched] (%ls).", relative.c_str());
            return 0;
        }
        out = make(entry, relative, false, true);
        collect_ancestors(*out);
        return 0;
    }

    ServerItemPtr next_dummy() {
        if (next_dummy_ >= dummies_) {
            dummies_ = 0;
            stack_.clear();
            return nullptr;
        }
        const std::wstring name = L"file_nodiskio_" + std::to_wstring(next_dummy_++);
        return make(root_ / ivra::text::to_system(name), L"./" + name, false, true);
    }

    Operand operand_;
    std::uint32_t word_;
    const KyvdDocumentRoots* roots_;
    fs::path root_;
    fs::path walk_root_;
    bool operand_is_dir_ = false;
    std::optional<CompiledPattern> pattern_;
    std::deque<Context> stack_;
    std::uint32_t dummies_ = 0;
    std::uint32_t next_dummy_ = 0;
};

std::uint16_t delete_failure(const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory) return code(Reason::file_not_found);
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted)
        return code(Reason::access_denied);
    return code(Reason::entry_not_deleted);
}

bool inside(const fs::path& path, const fs::path& root) {
    const std::string p = path.lexically_normal().string();
    std::string r = root.lexically_normal().string();
    if (!r.empty() && r.back() != '/') r += '/';
    return p.size() >= r.size() && p.compare(0, r.size(), r) == 0;
}

}  // namespace

std::wstring RemoveServer::module_class(std::uint8_t module) const {
    switch (module) {
        case 1:
            return L"_kyv::driver::remove::initiator::KyvdriFileFinder";
        case 2:
            return L"_kyv::driver::remove::initiator::KyvdriFileRemover";
        default:
            return L"_kyv::driver::remove::initiator::KyvdriFileRequester";
    }
}

std::uint16_t RemoveServer::check(const Operand& operand, std::uint32_t word) const {
    const fs::path root = stripped(operand.absolute);
    if (!lexists(root)) {
        if (has_wildcard(name_of(root))) {
            try {
                CompiledPattern::compile(wildcard_to_regex(name_of(root)));
            } catch (const ivra::IvraIllegalArgumentException&) {
                // A pattern the compiler refuses ends the operation, not the process.
                ivra::log_info(finder_owner, L"The pattern of a target is invalid (%ls).", operand.text.c_str());
                return kyv::code(Reason::worker_exception);
            }
            return 0;
        }
        ivra::log_info(finder_owner, L"Any files specified are not found at a file finder.");
        return kyv::code(Reason::file_not_found);
    }
    if (is_real_dir(root)) {
        const bool empty = is_empty_dir(root);
        if ((empty && (word & (recursive | del_empty_dir)) == 0) || (!empty && (word & recursive) == 0)) {
            ivra::log_info(finder_owner, L"The target is directory.");
            return kyv::code(Reason::is_a_directory);
        }
    }
    return 0;
}

std::unique_ptr<EntrySource> RemoveServer::entries(const Operand& operand, std::uint32_t word) const {
    return std::make_unique<RemoveWalk>(operand, word, roots_);
}

void RemoveServer::fill(const ServerItem& item, bool notification, WireItem& wire) const {
    wire.request_type = notification ? 2 : 1;
    wire.option = item.is_dir ? flag_dir : 0x80;
    if (item.walked) wire.option |= 0x20 | 0x10;
    if (notification) {
        if (item.parent_deleted) wire.option |= flag_parent_deleted;
        if (item.deleted) wire.option |= flag_deleted;
    }
    wire.option2 = 0;
    if (item.dir_enter) wire.option2 |= flag_dir_enter;
    if (item.dir_exit) wire.option2 |= flag_dir_exit;
}

std::uint16_t RemoveServer::act(ServerItem& item, std::uint32_t word, bool no_disk_io) const {
    // Nothing on the disk changes in the no-disk-I/O mode; plain entries count as removed.
    if (no_disk_io) {
        item.deleted = !item.dir_enter && !item.dir_exit;
        return 0;
    }
    if (!may_delete(roots_, item.absolute)) return kyv::code(Reason::document_root_refused);
    std::error_code ec;
    if (item.dir_enter) {
        item.deleted = false;
    } else if (item.dir_exit) {
        if (!item.operand_is_dir) {
            item.deleted = false;
        } else if (is_empty_dir(item.absolute)) {
            item.deleted = fs::remove(item.absolute, ec);
            if (ec) return delete_failure(ec);
        } else {
            ivra::log_info(remover_owner, L"Directory was not removed since it is not empty (%ls).", item.path.c_str());
            item.deleted = false;
        }
    } else {
        if (!lexists(item.absolute)) return kyv::code(Reason::file_not_found);
        item.deleted = fs::remove(item.absolute, ec);
        if (ec) return delete_failure(ec);
        // A delete that answered false has not removed the entry.
        if (!item.deleted) return kyv::code(Reason::entry_not_deleted);
    }
    // Emptied parents, never above the operand.
    if (item.operand_is_dir && (word & prompt_every) == 0 && !item.dir_enter && !item.dir_exit) {
        bool parent_deleted = false;
        if ((word & (recursive | del_empty_dir)) != 0) {
            const fs::path parent = item.absolute.parent_path();
            if (inside(parent, item.operand) || parent.lexically_normal() == item.operand.lexically_normal()) {
                if (item.absolute.lexically_normal() != item.operand.lexically_normal() && is_empty_dir(parent) &&
                    may_delete(roots_, parent)) {
                    parent_deleted = fs::remove(parent, ec);
                    if (ec) parent_deleted = false;
                }
            }
        }
        if ((word & recursive) != 0) {
            for (const fs::path& a : item.ancestors) {
                if (!is_empty_dir(a) || !may_delete(roots_, a)) continue;
                const bool removed = fs::remove(a, ec) && !ec;
                parent_deleted = parent_deleted && removed;
            }
        }
        item.parent_deleted = parent_deleted;
    }
    return 0;
}

std::vector<std::wstring> RemoveServer::option_lines(std::uint32_t word) const {
    const auto yes_no = [word](std::uint32_t bit) { return (word & bit) != 0 ? L"yes" : L"no"; };
    return {std::wstring(L"OPT force ") + yes_no(remove::force),
            std::wstring(L"OPT recursive ") + yes_no(remove::recursive),
            std::wstring(L"OPT del_empty_dir ") + yes_no(remove::del_empty_dir),
            std::wstring(L"OPT prompt_every ") + yes_no(remove::prompt_every),
            std::wstring(L"OPT prompt_once ") + yes_no(remove::prompt_once)};
}

// A removed entry, not a directory's enter or exit step: "FileDeleted[FR] PATH" once removed, "FR PATH" at its end.
std::wstring RemoveServer::log_text(const server::ServerItem& item, bool completed) const {
    if (item.dir_enter || item.dir_exit || !item.deleted) return {};
    return (completed ? L"FR " : L"FileDeleted[FR] ") + printable(item.path);
}

const RemoveServer& server_operation() {
    static const RemoveServer instance;
    return instance;
}

}  // namespace kyv::ops::remove
