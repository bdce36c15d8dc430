#include "ops/mkdir/server/mkdir_server.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/document_roots.h"
#include "base/reason.h"
#include "ops/framework/run_record.h"
#include "ops/framework/server/entry_paths.h"
#include "ops/mkdir/mkdir_operation.h"
#include "platform/filesystem.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ops::mkdir {

namespace fs = std::filesystem;
using server::EntrySource;
using server::lexists;
using server::Operand;
using server::ServerItem;
using server::ServerItemPtr;
using server::stripped;

namespace {

constexpr std::wstring_view creator_owner = L"_kyv::driver::mkd::initiator::KyvdiMakeDirectoryCreator";
constexpr std::wstring_view events_owner = L"_kyv::driver::mkd::initiator::KyvdiMakeDirectoryEventListenerImpl";
constexpr int access_write = 2;

// One operand is one entry: the directory itself.
class OneDirectory final : public EntrySource {
  public:
    explicit OneDirectory(const Operand& operand) : operand_(operand) {}
    ServerItemPtr next() override {
        if (done_) return nullptr;
        done_ = true;
        auto item = std::make_shared<ServerItem>();
        item->path = operand_.text;  // the client sees the operand as it sent it
        item->absolute = stripped(operand_.absolute);
        item->operand = item->absolute;
        item->is_dir = true;
        return item;
    }

  private:
    Operand operand_;
    bool done_ = false;
};

}  // namespace

std::wstring MakeDirectoryServer::module_class(std::uint8_t module) const {
    switch (module) {
        case 1:
            return std::wstring(creator_owner);
        case 2:
            return L"_kyv::driver::mkd::initiator::KyvdiMakeDirectoryFinder";
        default:
            return L"_kyv::driver::mkd::initiator::KyvdiMakeDirectoryRequester";
    }
}

std::unique_ptr<EntrySource> MakeDirectoryServer::entries(const Operand& operand, std::uint32_t) const {
    return std::make_unique<OneDirectory>(operand);
}

void MakeDirectoryServer::fill(const ServerItem& item, bool, WireItem& wire) const {
    wire.request_type = kind_directory_result;
    wire.option = item.result_flags;
    wire.with_source = true;
}

// Makes the directory, with its missing parents under the parents option. The outcome travels in the flags; a
// directory that could not be made is still a result (neither flag), not a failure of the operation.
std::uint16_t MakeDirectoryServer::act(ServerItem& item, std::uint32_t option_word, bool) const {
    const fs::path& target = item.absolute;
    ivra::log_debug(events_owner, L"dir_on_creating %u, %ls ...", item.file_number, item.path.c_str());
    // The access test comes first: a refused client learns nothing of what exists there.
    if (roots_ != nullptr && target.has_parent_path()) {
        // With a closing separator: the folder made in is judged where it is, through a link of that name too.
        const std::wstring parent = ivra::text::from_system((target.parent_path() / "").lexically_normal().string());
        if (!roots_->check_path(parent, access_write, parent, false)) return kyv::code(Reason::document_root_refused);
    }
    if (lexists(target)) {
        item.result_flags = flag_existed;
        ivra::log_debug(events_owner, L"dir_on_created %u, created=%d, parentCreated=%d, %ls ...", item.file_number, 0,
                        0, item.path.c_str());
        return 0;
    }
    std::error_code ec;
    bool created = false;
    bool parent_created = false;
    if ((option_word & parents) != 0) {
        const bool parent_missing = target.has_parent_path() && !lexists(target.parent_path());
        created = fs::create_directories(target, ec) && !ec;
        parent_created = created && parent_missing;
    } else {
        const int error = ivra::platform::make_directory(target.native(), 0777);
        created = error == 0;
        if (!created) ec = std::error_code(error, std::generic_category());
    }
    if (!created) {
        ivra::log_info(creator_owner, L"A directory was not created (%ls: %hs).", item.path.c_str(),
                       ec.message().c_str());
    }
    item.result_flags =
        static_cast<std::uint8_t>((created ? flag_created : 0) | (parent_created ? flag_parent_created : 0));
    ivra::log_debug(events_owner, L"dir_on_created %u, created=%d, parentCreated=%d, %ls ...", item.file_number,
                    created ? 1 : 0, parent_created ? 1 : 0, item.path.c_str());
    return 0;
}

std::vector<std::wstring> MakeDirectoryServer::option_lines(std::uint32_t word) const {
    return {std::wstring(L"OPT parents ") + ((word & parents) != 0 ? L"yes" : L"no")};
}

std::wstring MakeDirectoryServer::label_path(const server::Operand& operand, std::uint32_t) const {
    return ivra::text::from_system(operand.absolute.string());
}

std::wstring MakeDirectoryServer::line_path(const server::ServerItem& item) const {
    return ivra::text::from_system(item.absolute.string());
}

// A made directory: "DirectoryCreated[DC] PATH" once made, "DC PATH" at its end.
std::wstring MakeDirectoryServer::log_text(const server::ServerItem& item, bool completed) const {
    if ((item.result_flags & flag_created) == 0) return {};
    return (completed ? L"DC " : L"DirectoryCreated[DC] ") + printable(line_path(item));
}

const MakeDirectoryServer& server_operation() {
    static const MakeDirectoryServer op;
    return op;
}

}  // namespace kyv::ops::mkdir
