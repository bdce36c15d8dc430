// The server's link. Where a link goes: with two or more targets, or a destination that is a directory (or, unless
// -N, a symbolic link to one), inside that directory under the target's name; else at the destination itself.
// The finder records each target with what it found there; the creator decides again when it acts, since the
// tree may have changed after the question:
//
//   the roots refuse a path                       0xAFFE, and the question says nothing of what is there
//   link path is a directory                      0xA009, nothing touched
//   link path exists (a link is not followed)     replaced only with -f, or with -i when the client confirmed it
//   target and link path name one place           0xA00D (canonical parent plus name)
//   a replacement                                 the link is made under a temporary name in the same directory
//                                                 and renamed over the old entry, so a failure leaves it as it was
#include "ops/link/server/link_server.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/document_roots.h"
#include "base/exception.h"
#include "base/wildcard.h"
#include "ops/framework/run_record.h"
#include "ops/framework/server/entry_paths.h"
#include "ops/framework/server/root_access.h"
#include "ops/link/link_operation.h"
#include "platform/filesystem.h"
#include "platform/host.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace kyv::ops::link {

namespace fs = std::filesystem;
using server::EntrySource;
using server::is_real_dir;
using server::lexists;
using server::Operand;
using server::ServerItem;
using server::ServerItemPtr;
using server::stripped;

namespace {

constexpr std::wstring_view finder_owner = L"_kyv::driver::link::initiator::KyvdiLinkFileFinder";
constexpr std::wstring_view creator_owner = L"_kyv::driver::link::initiator::KyvdiLinkLinkCreator";
constexpr std::wstring_view events_owner = L"_kyv::driver::link::initiator::KyvdiLinkEventListenerImpl";
constexpr std::wstring_view utility_owner = L"_kyv::driver::link::KyvdLinkUtility";

bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}
bool exists_as(const fs::path& p, bool follow) {
    std::error_code ec;
    return follow ? fs::exists(p, ec) : lexists(p);
}
bool is_dir_as(const fs::path& p, bool follow) {
    std::error_code ec;
    return follow ? fs::is_directory(p, ec) : is_real_dir(p);
}
std::uint16_t code_of(Reason r) {
    return kyv::code(r);
}

// The access kinds that the document roots grant.
constexpr int access_read = 1;
constexpr int access_write = 2;
constexpr int access_delete = 4;

// 0, or why the roots refuse a link at `link_path` that refers to `referred`: either path outside them (0xAFFE);
// for a hard link, also the two under roots that do not go together (0xA003).
std::uint16_t check_access(const KyvdDocumentRoots* roots, const fs::path& referred, const fs::path& link_path,
                           bool hard) {
    const std::uint16_t outside = code_of(Reason::document_root_refused);
    if (!server::roots_grant(roots, referred, access_read) || !server::roots_grant(roots, link_path, access_write))
        return outside;
    if (hard && roots != nullptr) {
        const auto a = server::judged_path(referred);
        const auto b = server::judged_path(link_path);
        if (!a || !b) return outside;
        std::uint16_t why = KyvdDocumentRoots::outside_every_root;
        if (!roots->check_pair(*a, *b, why, false))
            return why == KyvdDocumentRoots::outside_every_root ? outside : code_of(Reason::access_denied);
    }
    return 0;
}

// The path a link to `target` refers to: the target itself when it is absolute or `keep_relative`, else joined under
// the directory of `link_path` (where the file system looks for a link's relative target) or, without one, under
// `cur_dir`.
fs::path create_target_no_deref(const fs::path& target, bool keep_relative, const fs::path& cur_dir,
                                const fs::path* link_path) {
    ivra::log_debug(utility_owner,
                    L"create_target_no_deref %ls, keep_relative=%d, cur_dir=%ls link_to_for_cur_dir=%p ...",
                    ivra::text::from_system(target.string()).c_str(), int{keep_relative},
                    ivra::text::from_system(cur_dir.string()).c_str(), static_cast<const void*>(link_path));
    fs::path result = target;
    if (target.is_relative() && !keep_relative) {
        fs::path base = cur_dir;
        if (link_path != nullptr) {
            ivra::log_debug(utility_owner, L"create_target_no_deref link_to_for_cur_dir=%ls",
                            ivra::text::from_system(link_path->string()).c_str());
            if (!link_path->has_parent_path()) {
                ivra::log_debug(utility_owner, L"create_target_no_deref aborted [io_exception].");
                throw ivra::IvraIOException(std::wstring(utility_owner), L"The link has no parent directory.");
            }
            base = link_path->parent_path();
        }
        result = base / target;
    }
    ivra::log_debug(utility_owner, L"create_target_no_deref done (path=%ls).",
                    ivra::text::from_system(result.string()).c_str());
    return result;
}

// What a link at `link_path` to `target` refers to: a relative symbolic target is read from the link's directory;
// a hard link's target under -L is what a symbolic link there leads to.
fs::path referred_of(const fs::path& target, const fs::path& link_path, bool symbolic, bool logical) {
    if (symbolic) return create_target_no_deref(target, false, {}, &link_path);
    if (logical && is_link(target) && exists_as(target, true)) {
        std::error_code ec;
        fs::path canonical = fs::canonical(target, ec);
        if (!ec) return canonical;
    }
    return target;
}

// A destination that is a symbolic link to a directory stands for that directory, unless -N.
std::optional<fs::path> resolve_symlinked_dir(const fs::path& destination, bool no_deref) {
    if (no_deref || !is_link(destination) || !is_dir_as(destination, true)) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(destination, ec);
    if (ec) return std::nullopt;
    return canonical;
}

// Links go inside the destination: two or more targets, or a destination that is (or leads to) a directory.
bool is_dir_destination(const fs::path& destination, const std::optional<fs::path>& resolved, bool several) {
    if (several) return true;
    if (resolved) return is_dir_as(*resolved, true);
    return exists_as(destination, true) && is_real_dir(destination);
}

// Target and link path name one place when their parents are one directory and their names are equal.
fs::path place_of(const fs::path& p) {
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
    return (ec ? p.parent_path().lexically_normal() : parent) / p.filename();
}

// Makes the link at `at`; 0 or errno.
int make_link(const fs::path& at, const fs::path& target, bool symbolic) {
    return symbolic ? ivra::platform::make_symlink(target.native(), at.native())
                    : ivra::platform::make_hard_link(target.native(), at.native());
}

std::uint16_t make_failure(int error) {
    if (error == ENOENT) return code_of(Reason::file_not_found);
    if (error == EEXIST) return code_of(Reason::file_exists);
    return code_of(Reason::symlink_not_created);
}

// The records of one target operand.
class LinkEntries final : public EntrySource {
  public:
    LinkEntries(const Operand& operand, std::uint32_t word, const KyvdDocumentRoots* roots)
        : operand_(operand), word_(word), roots_(roots) {
        text_ = operand.text;
        while (text_.size() > 1 && text_.back() == L'/') text_.pop_back();
        const fs::path absolute = stripped(operand.absolute);
        const std::wstring name = ivra::text::from_system(absolute.filename().string());
        // A name that exists is literal; only a missing one is a pattern over its directory.
        if (has_wildcard(name) && !lexists(absolute)) {
            pattern_ = CompiledPattern::compile(wildcard_to_regex(name));
            base_spec_ = text_.substr(0, text_.size() - std::min(text_.size(), name.size()));
            std::error_code ec;
            for (fs::directory_iterator it(absolute.parent_path(), ec), end; !ec && it != end; it.increment(ec))
                matches_.push_back(it->path());
            if (ec) {
                ivra::log_info(finder_owner, L"A directory of a wildcard target could not be listed (%ls).",
                               text_.c_str());
            }
        }
    }

    ServerItemPtr next() override {
        if (!pattern_) {
            if (done_) return nullptr;
            done_ = true;
            return make(text_, source_of(text_, stripped(operand_.absolute)));
        }
        while (cursor_ < matches_.size()) {
            const fs::path entry = matches_[cursor_++];
            const std::wstring name = ivra::text::from_system(entry.filename().string());
            if (!pattern_->matches(name)) continue;
            const std::wstring spec = base_spec_ + name;
            return make(spec, source_of(spec, entry));
        }
        return nullptr;
    }

  private:
    bool symbolic() const { return (word_ & link::symbolic) != 0; }

    // What the link refers to: a symbolic link keeps a relative target as written, unless it is to be expanded;
    // everything else is taken under the current directory.
    fs::path source_of(const std::wstring& spec, const fs::path& absolute) const {
        fs::path written(ivra::text::to_system(spec));
        if (symbolic() && (written.is_absolute() || (word_ & expand_relative) == 0 || !operand_.current_dir.empty()))
            return create_target_no_deref(written, (word_ & expand_relative) == 0, operand_.current_dir, nullptr);
        return absolute;
    }

    ServerItemPtr make(const std::wstring& spec, const fs::path& source) const {
        auto item = std::make_shared<ServerItem>();
        item->path = spec;
        item->absolute = source;
        // The destination keeps a trailing separator: "d/" names a directory, never a file or a link called d.
        item->destination = operand_.destination;
        item->several_operands = operand_.several_operands;
        const bool no_deref = (word_ & no_dereference) != 0;
        const auto resolved = resolve_symlinked_dir(item->destination, no_deref);
        const bool into_dir = is_dir_destination(item->destination, resolved, item->several_operands);
        const fs::path base = resolved ? *resolved : item->destination;
        const fs::path link_path = into_dir ? base / source.filename() : base;
        const bool refused = check_access(roots_, referred_of(source, link_path, symbolic(), (word_ & logical) != 0),
                                          link_path, false) != 0;
        if (refused) {
            item->reason = code_of(Reason::document_root_refused);
            ivra::log_debug(finder_owner, L"create_record %ls refused by the document roots.", spec.c_str());
            return item;
        }
        // Whatever is at the link path counts, a dangling link too.
        const bool exists = lexists(link_path);
        if (exists && is_real_dir(link_path)) item->reason = code_of(Reason::is_a_directory);
        const bool target_is_dir = source.is_absolute() && is_dir_as(source, true);
        item->is_dir = target_is_dir;
        item->request_option =
            static_cast<std::uint8_t>((exists ? flag_link_exists : 0) | (target_is_dir ? flag_target_is_dir : 0) |
                                      (into_dir ? flag_into_dir : 0));
        item->request_option2 = exists ? flag_confirm_replace : 0;
        ivra::log_debug(finder_owner, L"create_record %ls => %ls (exists=%d, into_dir=%d).", spec.c_str(),
                        ivra::text::from_system(link_path.string()).c_str(), int{exists}, int{into_dir});
        return item;
    }

    Operand operand_;
    std::uint32_t word_;
    const KyvdDocumentRoots* roots_;
    std::wstring text_;
    std::wstring base_spec_;
    std::optional<CompiledPattern> pattern_;
    std::vector<fs::path> matches_;
    std::size_t cursor_ = 0;
    bool done_ = false;
};

std::atomic<unsigned> temporary_counter{0};

}  // namespace

bool LinkServer::ends_operation(std::uint16_t reason, bool notification) const {
    if ((reason & 0x8000) == 0) return false;
    return notification || reason != code_of(Reason::file_exists);
}

std::wstring LinkServer::module_class(std::uint8_t module) const {
    switch (module) {
        case 1:
            return std::wstring(finder_owner);
        case 2:
            return L"_kyv::driver::link::initiator::KyvdiLinkFileRequester";
        default:
            return std::wstring(creator_owner);
    }
}

// The Response refuses links into a destination that is missing (0xA001) or not a directory (0xA00A).
std::uint16_t LinkServer::check_request(const Operand& first, std::uint32_t word) const {
    if (first.destination_text.empty()) {
        ivra::log_info(L"_kyv::driver::link::session::KyvdLinkSessionOperationHandler",
                       L"No available input was set for link.");
        return code_of(Reason::file_not_found);
    }
    const bool no_deref = (word & no_dereference) != 0;
    const fs::path& destination = first.destination;
    const auto resolved = resolve_symlinked_dir(destination, no_deref);
    if (is_dir_destination(destination, resolved, first.several_operands)) {
        const fs::path dir = resolved ? *resolved : destination;
        if (!exists_as(stripped(dir), !no_deref)) return code_of(Reason::file_not_found);
        if (!is_dir_as(dir, !no_deref)) return code_of(Reason::not_a_directory);
    } else if (is_real_dir(destination)) {
        return code_of(Reason::is_a_directory);
    }
    return 0;
}

std::uint16_t LinkServer::check(const Operand& operand, std::uint32_t) const {
    const fs::path absolute = stripped(operand.absolute);
    const std::wstring name = ivra::text::from_system(absolute.filename().string());
    if (has_wildcard(name) && !lexists(absolute)) {
        try {
            CompiledPattern::compile(wildcard_to_regex(name));
        } catch (const ivra::IvraIllegalArgumentException&) {
            // A pattern the compiler refuses ends the operation, not the process.
            ivra::log_info(finder_owner, L"The pattern of a target is invalid (%ls).", operand.text.c_str());
            return code_of(Reason::worker_exception);
        }
    }
    return 0;
}

std::unique_ptr<EntrySource> LinkServer::entries(const Operand& operand, std::uint32_t word) const {
    return std::make_unique<LinkEntries>(operand, word, roots_);
}

void LinkServer::fill(const ServerItem& item, bool notification, WireItem& wire) const {
    if (!notification) {
        wire.request_type = kind_confirmation;
        // The into-directory flag only where the link goes into the destination directory.
        wire.option = item.request_option;
        wire.option2 = item.request_option2;
        wire.with_source = true;
        return;
    }
    // A result notification carries neither the operand index nor a path.
    wire.request_type = kind_notification;
    wire.target_index = 0;
    wire.option = static_cast<std::uint8_t>((item.result_flags & flag_created) |
                                            (item.is_dir ? flag_target_is_dir : flag_into_dir));
    wire.option2 = 0;
}

std::uint16_t LinkServer::act(ServerItem& item, std::uint32_t word, bool no_disk_io) const {
    if (no_disk_io) return 0;
    const bool force = (word & link::force) != 0;
    const bool interactive = (word & link::interactive) != 0;
    const bool no_deref = (word & no_dereference) != 0;
    const bool symbolic = (word & link::symbolic) != 0;
    const bool logical = (word & link::logical) != 0;

    ivra::log_debug(events_owner, L"file_on_creating %u, %ls ...", item.file_number, printable(item.path).c_str());
    const auto resolved = resolve_symlinked_dir(item.destination, no_deref);
    const bool dir_mode = is_dir_destination(item.destination, resolved, item.several_operands);
    const wchar_t* way =
        symbolic ? (dir_mode ? L"create_symlink_to_dir (%ls => %ls) ..." : L"create_symlink_to_file (%ls => %ls) ...")
                 : (dir_mode ? L"create_link_to_dir (%ls => %ls) ..." : L"create_link_to_file (%ls => %ls) ...");
    ivra::log_debug(creator_owner, way, item.path.c_str(), ivra::text::from_system(item.destination.string()).c_str());
    fs::path link_path;
    if (dir_mode) {
        const fs::path dir = resolved ? *resolved : item.destination;
        if (!exists_as(stripped(dir), !no_deref)) return code_of(Reason::file_not_found);
        if (!is_dir_as(dir, !no_deref)) return code_of(Reason::not_a_directory);
        link_path = dir / item.absolute.filename();
    } else {
        link_path = item.destination;
    }

    // An existing entry is replaced only where the run allows it: -f, or -i when the client was asked about it
    // and said yes. One that appeared after the question was not asked about.
    const bool existed = lexists(link_path);
    if (existed) {
        if (is_real_dir(link_path)) return code_of(Reason::is_a_directory);
        const bool confirmed = interactive && (item.request_option & flag_link_exists) != 0;
        if (!force && !confirmed) return code_of(Reason::file_exists);
    }

    fs::path target = item.absolute;
    if (!symbolic) {
        // -L follows a link that leads somewhere; a dangling one is linked as it is.
        if (logical && is_link(target) && exists_as(target, true)) {
            std::error_code ec;
            target = fs::canonical(target, ec);
            if (ec) return code_of(Reason::file_not_found);
        }
        if (!lexists(target)) return code_of(Reason::file_not_found);
        if (is_dir_as(target, true)) return code_of(Reason::is_a_directory);
    }
    const fs::path referred = referred_of(target, link_path, symbolic, false);
    if (place_of(referred) == place_of(link_path)) {
        ivra::log_info(creator_owner, L"The link would refer to itself (%ls).", item.path.c_str());
        return code_of(Reason::same_file);
    }
    if (const std::uint16_t refused = check_access(roots_, referred, link_path, !symbolic); refused != 0)
        return refused;
    if (existed && !server::roots_grant(roots_, link_path, access_delete))
        return code_of(Reason::document_root_refused);

    if (!existed) {
        if (const int error = make_link(link_path, target, symbolic); error != 0) {
            ivra::log_info(creator_owner, L"A link was not made (%ls: %ls).", item.path.c_str(),
                           ivra::string::format_error_local(error).c_str());
            return make_failure(error);
        }
    } else {
        fs::path temporary;
        int error = EEXIST;
        for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            temporary = link_path.parent_path() / (".kln-" + std::to_string(ivra::platform::process_id()) + "-" +
                                                   std::to_string(temporary_counter++) + ".tmp");
            error = make_link(temporary, target, symbolic);
        }
        if (error != 0) {
            ivra::log_info(creator_owner, L"A link was not made (%ls: %ls).", item.path.c_str(),
                           ivra::string::format_error_local(error).c_str());
            return make_failure(error == EEXIST ? EIO : error);
        }
        if (ivra::platform::rename_path(temporary.native(), link_path.native()) != 0) {
            ivra::platform::remove_file(temporary.native());
            return code_of(Reason::entry_not_deleted);
        }
        // Renaming onto another name of the same file changes nothing and leaves the temporary name.
        if (lexists(temporary)) ivra::platform::remove_file(temporary.native());
    }
    item.result_flags = flag_created;
    item.made = link_path;
    // The target as the link holds it: a symbolic link's as given, relative ones too; a hard link's the file.
    item.made_from = symbolic ? target : referred;
    item.made_symbolic = symbolic;
    ivra::log_debug(events_owner, L"file_on_created %u, created=%d, %ls ...", item.file_number, 1,
                    printable(item.path).c_str());
    return 0;
}

void LinkServer::log_setup(std::uint32_t word) const {
    log_properties_setup(word);
}

std::vector<std::wstring> LinkServer::option_lines(std::uint32_t word) const {
    const auto yes_no = [word](std::uint32_t bit) { return (word & bit) != 0 ? L"yes" : L"no"; };
    // The destination is decided per entry on this side, never by an option.
    return {std::wstring(L"OPT force ") + yes_no(link::force),
            std::wstring(L"OPT interactive ") + yes_no(link::interactive),
            std::wstring(L"OPT no_dereference ") + yes_no(no_dereference),
            std::wstring(L"OPT symbolic ") + yes_no(link::symbolic),
            std::wstring(L"OPT logical ") + yes_no(logical),
            std::wstring(L"OPT physical ") + yes_no(physical),
            L"OPT dest_dir no",
            L"OPT no_dest_dir no"};
}

std::wstring LinkServer::label_path(const server::Operand& operand, std::uint32_t word) const {
    if ((word & link::symbolic) != 0 && fs::path(ivra::text::to_system(operand.text)).is_relative())
        return operand.text;
    return ivra::text::from_system(operand.absolute.string());
}

std::wstring LinkServer::line_path(const server::ServerItem& item) const {
    return ivra::text::from_system(item.absolute.string());
}

std::wstring LinkServer::destination_line(const std::wstring& destination) const {
    return L"LINK_NAME/DIR " + destination;
}

// A made link: "LinkCreated[FL] TARGET LINK" (or SymbolicLinkCreated) once made, "FL H|S TARGET LINK" at its end.
std::wstring LinkServer::log_text(const server::ServerItem& item, bool completed) const {
    if ((item.result_flags & flag_created) == 0) return {};
    const bool symbolic = item.made_symbolic;
    const std::wstring from = printable(ivra::text::from_system(item.made_from.string()));
    const std::wstring at = printable(ivra::text::from_system(item.made.string()));
    if (completed) return std::wstring(L"FL ") + (symbolic ? L"S " : L"H ") + from + L" " + at;
    return std::wstring(symbolic ? L"SymbolicLinkCreated" : L"LinkCreated") + L"[FL] " + from + L" " + at;
}

const LinkServer& server_operation() {
    static const LinkServer instance;
    return instance;
}

}  // namespace kyv::ops::link
