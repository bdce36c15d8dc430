// The change-attribute operation on the server: every operand (or every entry that its wildcard name matches in
// the parent directory) is one target; the walk of a target changes its mode, owner and group as the client asked,
// and the client gets one result for it, even when the walk went through a whole tree. Only the test server links
// it.
//
// The walk, depth first: a symbolic link is changed itself (not-dereference) or through what it points to; a link
// to a directory is followed by the operand rule (ignore-links, the operand itself) or the follow rule (not
// no-follow, and follow-command-line or follow-all); a directory is changed, then, when recursive, each entry. Every
// followed link's target passes the access test of a written file, as the operand does. The directories open on the
// walk are kept by device and inode, so a link back into one of them fails the target instead of looping.
#pragma once

#include <optional>

#include "ops/chattr/change_request.h"
#include "ops/framework/server/server_operation.h"

namespace kyv {
class KyvdDocumentRoots;
}

namespace kyv::ops::chattr {

class ChangeAttributeServer final : public server::ServerOperation {
  public:
    // `roots` confine what may be changed; none, or an empty set, grant everything.
    explicit ChangeAttributeServer(const KyvdDocumentRoots* roots = nullptr) : roots_(roots) {}

    std::uint8_t code() const override { return 10; }
    std::wstring statistics_name() const override { return L"chattr"; }
    std::uint8_t request_body() const override { return 86; }
    std::wstring request_queue_class() const override {
        return L"_kyv::driver::chattr::session::mq::KyvdChangeAttributeFileRequestMessageQueue";
    }
    bool confirms() const override { return false; }
    std::wstring record_kind() const override { return L"CA"; }
    std::wstring module_class(std::uint8_t module) const override;
    // The change of the run's Request, with its owner and group names resolved once.
    std::unique_ptr<ServerOperation> bind(const proto::msg::KyvpRequestMessage& request,
                                          const KyvdStringConverter& converter) const override;
    // 0 for a bound run, whatever its change options ask; a run whose Request carried none ends with 0x9009.
    std::uint16_t check(const server::Operand& operand, std::uint32_t option_word) const override;
    std::unique_ptr<server::EntrySource> entries(const server::Operand& operand,
                                                 std::uint32_t option_word) const override;
    void fill(const server::ServerItem& item, bool notification, WireItem& wire) const override;
    // 0 once the walk ended, else why the target failed: 0xAFFE refused by the roots, 0xB802 not permitted, 0xA003
    // access denied, 0xA00F anything else (an unknown owner or group name, a missing file, a link cycle).
    std::uint16_t act(server::ServerItem& item, std::uint32_t option_word, bool no_disk_io) const override;
    void log_event(server::ServingEvent event, const server::ServerItem* item, std::uint16_t reason) const override;
    void log_setup(std::uint32_t option_word) const override;
    std::vector<std::wstring> option_lines(std::uint32_t option_word) const override;
    std::wstring log_text(const server::ServerItem& item, bool completed) const override;
    // The result and log lines name the file changed, resolved under the current directory.
    std::wstring line_path(const server::ServerItem& item) const override;

  private:
    struct Bound {
        ChangeRequest change;
        std::optional<std::uint32_t> uid;
        std::optional<std::uint32_t> gid;
        std::wstring unknown_name;  // a name without an account and without an id: every target fails
    };
    ChangeAttributeServer(const KyvdDocumentRoots* roots, Bound bound) : roots_(roots), bound_(std::move(bound)) {}
    class Walk;

    const KyvdDocumentRoots* roots_;
    std::optional<Bound> bound_;
};

const ChangeAttributeServer& server_operation();

}  // namespace kyv::ops::chattr
