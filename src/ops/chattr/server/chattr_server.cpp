#include "ops/chattr/server/chattr_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "base/document_roots.h"
#include "base/exception.h"
#include "base/wildcard.h"
#include "driver/utility.h"
#include "ops/chattr/chattr_operation.h"
#include "ops/framework/run_record.h"
#include "platform/filesystem.h"
#include "platform/users.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace kyv::ops::chattr {

namespace fs = std::filesystem;
namespace platform = ivra::platform;
using server::EntrySource;
using server::Operand;
using server::ServerItem;
using server::ServerItemPtr;

namespace {

constexpr std::wstring_view modifier_owner = L"_kyv::driver::chattr::initiator::KyvdiChangeAttributeModifier";
constexpr std::wstring_view listener_owner = L"_kyv::driver::chattr::initiator::KyvdiChangeAttributeEventListenerImpl";
constexpr int access_write = 2;

[[noreturn]] void fail(Reason reason, std::wstring text) {
    throw KyvdException(std::wstring(modifier_owner), std::move(text), reason);
}

[[noreturn]] void fail_errno(int error, const std::string& path, const wchar_t* what) {
    const Reason reason = error == EPERM    ? Reason::not_permitted
                          : error == EACCES ? Reason::access_denied
                                            : Reason::attributes_change_failed;
    fail(reason,
         ivra::format_printf(L"%ls %hs: %ls", what, path.c_str(), ivra::string::format_error_local(error).c_str()));
}

std::wstring name_of(const std::wstring& text) {
    const auto slash = text.find_last_of(L'/');
    return slash == std::wstring::npos ? text : text.substr(slash + 1);
}

// The operand alone, or, when it does not exist and its name holds a wildcard, the matching entries of its parent
// directory in name order. A name that exists is literal.
class Targets final : public EntrySource {
  public:
    explicit Targets(const Operand& operand) {
        const std::wstring name = name_of(operand.text);
        platform::FileStatus st;
        if (platform::link_status(operand.absolute.string(), st) == 0 || !has_wildcard(name)) {
            add(operand.text, operand.absolute, 0);
            return;
        }
        CompiledPattern pattern;
        try {
            pattern = CompiledPattern::compile(wildcard_to_regex(name));
        } catch (const ivra::IvraException&) {
            ivra::log_info(modifier_owner, L"The pattern of a target is invalid (%ls).", operand.text.c_str());
            add(operand.text, operand.absolute, code(Reason::attributes_change_failed));
            return;
        }
        const std::wstring base = operand.text.substr(0, operand.text.size() - name.size());
        const fs::path parent = operand.absolute.parent_path();
        int error = 0;
        platform::Directory dir(parent.string(), error);
        std::vector<std::string> names;
        while (error == 0) {
            auto entry = dir.next(error);
            if (!entry) break;
            names.push_back(*entry);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            const std::wstring wide = ivra::text::from_system(n);
            if (pattern.matches(wide)) add(base + wide, parent / n, 0);
        }
    }
    ServerItemPtr next() override {
        if (items_.empty()) return nullptr;
        ServerItemPtr item = std::move(items_.front());
        items_.erase(items_.begin());
        return item;
    }

  private:
    void add(std::wstring path, fs::path absolute, std::uint16_t reason) {
        auto item = std::make_shared<ServerItem>();
        item->path = std::move(path);
        item->absolute = std::move(absolute);
        item->operand = item->absolute;
        item->reason = reason;
        items_.push_back(std::move(item));
    }
    std::vector<ServerItemPtr> items_;
};

}  // namespace

// One target's walk with the options of the run.
class ChangeAttributeServer::Walk {
  public:
    Walk(const ChangeAttributeServer& server, std::uint32_t word) : server_(server), bound_(*server.bound_) {
        ignore_links_ = (word & ignore_link) != 0;
        recursive_ = (word & recursive) != 0;
        if (ignore_links_) {
            follow_cmd_ = (word & follow_cmd_link_dir) != 0;
            follow_all_ = (word & follow_all) != 0;
            no_follow_ = (word & no_follow) != 0;
        } else if (recursive_) {
            not_dereference_ = (word & (no_dereference | no_follow)) != 0;
            follow_cmd_ = (word & follow_cmd_link_dir) != 0;
            follow_all_ = (word & follow_all) != 0;
            no_follow_ = (word & no_follow) != 0;
        } else {
            not_dereference_ = (word & no_dereference) != 0;
        }
    }

    void tree(const std::string& path, bool top, bool via_link, bool follow_cmd) {
        platform::FileStatus st;
        if (const int e = platform::link_status(path, st); e != 0) fail_errno(e, path, L"No file");
        if (S_ISLNK(st.mode)) {
            // A dangling link has no target: it can still be changed itself.
            std::string target;
            const int unresolved = platform::resolve_path(path, target);
            platform::FileStatus ts;
            const bool to_dir = unresolved == 0 && platform::file_status(target, ts) == 0 && S_ISDIR(ts.mode);
            const bool operand_rule = ignore_links_ && top;
            const bool follow_rule = !no_follow_ && (follow_cmd || follow_all_);
            if (to_dir && (follow_rule || operand_rule)) {
                if (not_dereference_) perform(path);
                permit(target);
                tree(target, false, true, false);
                return;
            }
            if (not_dereference_) {
                perform(path);
            } else if (!ignore_links_ || operand_rule) {
                if (unresolved != 0) fail_errno(unresolved, path, L"Unresolved link");
                permit(target);
                perform(target);
            }
            return;
        }
        if (!S_ISDIR(st.mode)) {
            perform(path);
            return;
        }
        const std::pair<std::uint64_t, std::uint64_t> key{st.device, st.inode};
        if (!open_.insert(key).second)
            fail(Reason::attributes_change_failed, ivra::format_printf(L"A link leads back into %hs.", path.c_str()));
        struct Leave {
            std::set<std::pair<std::uint64_t, std::uint64_t>>& open;
            std::pair<std::uint64_t, std::uint64_t> key;
            ~Leave() { open.erase(key); }
        } leave{open_, key};
        if (!(via_link && not_dereference_)) perform(path);
        if (!recursive_) return;
        int error = 0;
        platform::Directory dir(path, error);
        if (error != 0) fail_errno(error, path, L"Unlistable directory");
        while (auto name = dir.next(error)) tree(path + "/" + *name, false, false, false);
        if (error != 0) fail_errno(error, path, L"Unlistable directory");
    }

    // The access test of a written file, on the place the path reaches: its directory with links and ".."
    // resolved, then its own name, which may be a link that is changed itself.
    void permit(const std::string& path) const {
        if (server_.roots_ == nullptr) return;
        const fs::path given = fs::path(path).lexically_normal();
        fs::path reached = given;
        std::string parent;
        if (given.has_parent_path() && given.has_filename() &&
            platform::resolve_path(given.parent_path().string(), parent) == 0)
            reached = fs::path(parent) / given.filename();
        const std::wstring wide = ivra::text::from_system(reached.string());
        if (!server_.roots_->check_path(wide, access_write, wide, false))
            fail(Reason::document_root_refused, L"Refused by the document roots: " + wide);
    }

  private:
    void perform(const std::string& path) const {
        ivra::log_debug(modifier_owner, L"perform_modification %hs", path.c_str());
        platform::FileStatus st;
        if (const int e = platform::link_status(path, st); e != 0) fail_errno(e, path, L"No file");
        const bool is_link = S_ISLNK(st.mode);
        if (ignore_links_ && is_link) {
            ivra::log_debug(modifier_owner, L"perform_modification skipped [ignore_symlink].");
            return;
        }
        // The owner first: chown(2) may clear the set-id bits, which the new mode then sets as asked.
        const OwnerGroup& og = bound_.change.owner;
        ivra::log_debug(modifier_owner, L"mod_owner_group opts %d, %d, %d, %d", og.uid_number.has_value(),
                        og.gid_number.has_value(), og.uid_string.has_value(), og.gid_string.has_value());
        if (bound_.uid || bound_.gid) {
            const auto uid = bound_.uid ? static_cast<uid_t>(*bound_.uid) : static_cast<uid_t>(-1);
            const auto gid = bound_.gid ? static_cast<gid_t>(*bound_.gid) : static_cast<gid_t>(-1);
            ivra::log_debug(modifier_owner, L"mod_owner_group modify (uid=%u, gid=%u) ...", unsigned{uid},
                            unsigned{gid});
            if (const int e = platform::change_owner(path, uid, gid, true); e != 0)
                fail_errno(e, path, L"Owner not changed");
            if (const int e = platform::link_status(path, st); e != 0) fail_errno(e, path, L"No file");
        }
        // A link has no mode of its own here.
        if (bound_.change.has_mode() && !is_link) {
            const std::uint32_t mode = new_mode(st.mode & 07777, S_ISDIR(st.mode));
            if (const int e = platform::change_mode(path, static_cast<mode_t>(mode)); e != 0)
                fail_errno(e, path, L"Mode not changed");
        }
        ivra::log_debug(modifier_owner, L"perform_modification done.");
    }

    // The new permission bits: the modifiers in order when there are any, else the substitute mode, else the added
    // and then the removed bits. X adds execute only to a mode that has some execute bit, a directory's too.
    std::uint32_t new_mode(std::uint32_t mode, bool is_dir) const {
        const ChangeRequest& c = bound_.change;
        if (!c.modifiers.empty()) {
            ivra::log_debug(modifier_owner, L"mod_mode modifiers_orig %04o", mode);
            mode = KyvdUtility::apply_mod_modifiers(mode, c.modifiers, is_dir, 0) & 07777;
            ivra::log_debug(modifier_owner, L"mod_mode modifiers_modify %04o", mode);
        } else if (c.subst_mode) {
            ivra::log_debug(modifier_owner, L"mod_mode subst_orig %o", mode);
            mode = *c.subst_mode & 07777;
            ivra::log_debug(modifier_owner, L"mod_mode subst_modify %o", mode);
        } else {
            ivra::log_debug(modifier_owner, L"mod_mode plus/minus_orig %o", mode);
            mode = (mode | (c.plus_mode.value_or(0) & 07777)) & ~c.minus_mode.value_or(0) & 07777;
            ivra::log_debug(modifier_owner, L"mod_mode plus/minus_modify %o", mode);
        }
        return mode;
    }

    const ChangeAttributeServer& server_;
    const Bound& bound_;
    bool ignore_links_ = false;
    bool recursive_ = false;
    bool not_dereference_ = false;
    bool follow_cmd_ = false;
    bool follow_all_ = false;
    bool no_follow_ = false;
    std::set<std::pair<std::uint64_t, std::uint64_t>> open_;  // directories open on the walk

  public:
    bool follow_cmd() const noexcept { return follow_cmd_; }
};

std::wstring ChangeAttributeServer::module_class(std::uint8_t module) const {
    switch (module) {
        case 1:
            return L"_kyv::driver::chattr::initiator::KyvdiChangeAttributeFinder";
        case 2:
            return std::wstring(modifier_owner);
        default:
            return L"_kyv::driver::chattr::initiator::KyvdiChangeAttributeRequester";
    }
}

std::unique_ptr<server::ServerOperation> ChangeAttributeServer::bind(const proto::msg::KyvpRequestMessage& request,
                                                                     const KyvdStringConverter& converter) const {
    // A Request without change options asks for nothing at all: the run stays unbound and each target is refused.
    auto change = ChangeRequest::read(request, converter);
    if (!change) return std::make_unique<ChangeAttributeServer>(roots_);
    Bound bound;
    bound.change = std::move(*change);
    const OwnerGroup& og = bound.change.owner;
    // By name, else by id: a name is looked up once for the whole run, and one without an account falls back to
    // the id sent beside it; with none, every target fails.
    const auto resolve = [&bound](const std::optional<std::wstring>& name, std::optional<std::uint32_t> id,
                                  auto lookup) -> std::optional<std::uint32_t> {
        if (!name) return id;
        if (auto found = lookup(ivra::text::to_system(*name))) return found;
        if (!id && bound.unknown_name.empty()) bound.unknown_name = *name;
        return id;
    };
    bound.uid = resolve(og.uid_string, og.uid_number, platform::user_id);
    bound.gid = resolve(og.gid_string, og.gid_number, platform::group_id);
    return std::unique_ptr<ServerOperation>(new ChangeAttributeServer(roots_, std::move(bound)));
}

// 0 for a bound run, even one whose change options ask for nothing; an unbound run, whose Request carried no
// change options, is refused before any target is touched.
std::uint16_t ChangeAttributeServer::check(const Operand&, std::uint32_t) const {
    if (!bound_) {
        ivra::log_info(L"_kyv::driver::chattr::session::KyvdChangeAttributeSessionOperationHandler",
                       L"No available input was set for changing file attributes.");
        return kyv::code(Reason::negotiation_failed);
    }
    return 0;
}

std::unique_ptr<EntrySource> ChangeAttributeServer::entries(const Operand& operand, std::uint32_t) const {
    return std::make_unique<Targets>(operand);
}

void ChangeAttributeServer::fill(const ServerItem& item, bool, WireItem& wire) const {
    wire.request_type = kind_result;
    wire.option = item.result_flags;
    wire.with_source = true;
}

std::uint16_t ChangeAttributeServer::act(ServerItem& item, std::uint32_t option_word, bool) const {
    ivra::log_debug(listener_owner, L"file_on_modifying %u, %ls ...", item.file_number,
                    printable(line_path(item)).c_str());
    ivra::log_debug(modifier_owner, L"modify_attr ... %ls", item.path.c_str());
    if (!bound_) return kyv::code(Reason::attributes_change_failed);
    if (!bound_->unknown_name.empty()) {
        ivra::log_info(modifier_owner, L"No such user or group: %ls", printable(bound_->unknown_name).c_str());
        return kyv::code(Reason::attributes_change_failed);
    }
    try {
        Walk walk(*this, option_word);
        const std::string path = item.absolute.string();
        walk.permit(path);
        walk.tree(path, true, false, walk.follow_cmd());
        item.result_flags = flag_changed;
        ivra::log_debug(modifier_owner, L"modify_attr done (%d).", 1);
        ivra::log_debug(listener_owner, L"file_on_modified %u, %ls ...", item.file_number,
                        printable(line_path(item)).c_str());
        return 0;
    } catch (const KyvdException& e) {
        ivra::log_info(modifier_owner, L"%ls", e.full_message().c_str());
        const std::uint16_t reason = kyv::code(e.get_code());
        return reason != 0 ? reason : kyv::code(Reason::attributes_change_failed);
    } catch (const ivra::IvraException& e) {
        ivra::log_info(modifier_owner, L"%ls", e.full_message().c_str());
        return kyv::code(Reason::attributes_change_failed);
    }
}

// A target that fails is rejected with its reason: this driver raises no error event.
void ChangeAttributeServer::log_event(server::ServingEvent event, const ServerItem* item, std::uint16_t reason) const {
    using server::ServingEvent;
    if (!ivra::log_enabled(ivra::LogLevel::debug)) return;
    const unsigned number = item != nullptr ? item->file_number : 0;
    const std::wstring path = item != nullptr ? printable(line_path(*item)) : std::wstring();
    switch (event) {
        case ServingEvent::begin:
            ivra::log_debug(listener_owner, L"on_begin ...");
            break;
        case ServingEvent::completed:
            ivra::log_debug(listener_owner, L"on_completed ...");
            break;
        case ServingEvent::failed:
            ivra::log_debug(listener_owner, L"on_failed %04X ...", unsigned{reason});
            break;
        case ServingEvent::accepted:
            ivra::log_debug(listener_owner, L"file_on_accepted %u, %ls ...", number, path.c_str());
            break;
        case ServingEvent::notifying:
            ivra::log_debug(listener_owner, L"file_on_notifying %u, %ls ...", number, path.c_str());
            break;
        case ServingEvent::item_completed:
            ivra::log_debug(listener_owner, L"file_on_completed %u, %ls ...", number, path.c_str());
            break;
        case ServingEvent::item_rejected:
        case ServingEvent::item_failed:
            ivra::log_debug(listener_owner, L"file_on_rejected %u, %ls, reason=%04X ...", number, path.c_str(),
                            unsigned{reason});
            break;
    }
}

void ChangeAttributeServer::log_setup(std::uint32_t word) const {
    log_driver_setup(word, bound_ ? bound_->change : ChangeRequest{});
}

std::vector<std::wstring> ChangeAttributeServer::option_lines(std::uint32_t word) const {
    const auto yes_no = [word](std::uint32_t bit) { return (word & bit) != 0 ? L"yes" : L"no"; };
    return {std::wstring(L"OPT no_dereference ") + yes_no(no_dereference),
            std::wstring(L"OPT ignore_link ") + yes_no(ignore_link),
            std::wstring(L"OPT recursive ") + yes_no(recursive),
            std::wstring(L"OPT follow_cmd_link_dir ") + yes_no(follow_cmd_link_dir),
            std::wstring(L"OPT follow_all ") + yes_no(follow_all),
            std::wstring(L"OPT no_follow ") + yes_no(no_follow)};
}

// A changed file, at its end only: "CA PATH".
std::wstring ChangeAttributeServer::log_text(const server::ServerItem& item, bool completed) const {
    if (!completed || (item.result_flags & flag_changed) == 0) return {};
    return L"CA " + printable(line_path(item));
}

std::wstring ChangeAttributeServer::line_path(const server::ServerItem& item) const {
    return ivra::text::from_system(item.absolute.string());
}

const ChangeAttributeServer& server_operation() {
    static const ChangeAttributeServer op;
    return op;
}

}  // namespace kyv::ops::chattr
