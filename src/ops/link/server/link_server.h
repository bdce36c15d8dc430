// The link operation on the server: the destination's check, the records of each target (a wildcard in a
// target's last element is matched in its directory), the request flags of a record, and the link itself. The
// document roots must grant reading what the link refers to, writing the link path and, where a file is
// replaced, deleting it; a hard link's two paths must lie under compatible roots. A refused record ends with
// 0xAFFE, and nothing is said of what lies outside them. Only the test server links it.
#pragma once

#include "ops/framework/server/server_operation.h"

namespace kyv {
class KyvdDocumentRoots;
}

namespace kyv::ops::link {

class LinkServer final : public server::ServerOperation {
  public:
    // `roots` confine what may be linked and where; none, or an empty set, grant everything.
    explicit LinkServer(const KyvdDocumentRoots* roots = nullptr) : roots_(roots) {}

    std::uint8_t code() const override { return 11; }
    std::wstring statistics_name() const override { return L"link"; }
    // Finder 1, requester 2, link creator 3; the requester finishes last.
    ModuleNumbers module_numbers() const override { return {.finder = 1, .performer = 3, .requester = 2}; }
    std::wstring record_kind() const override { return L"FL"; }
    std::uint8_t request_body() const override { return 85; }
    std::wstring request_queue_class() const override {
        return L"_kyv::driver::link::session::mq::KyvdLinkFileRequestMessageQueue";
    }
    bool takes_destination() const override { return true; }
    // "Already exists" in answer to a confirmation ends only that record.
    bool ends_operation(std::uint16_t reason, bool notification) const override;
    std::wstring module_class(std::uint8_t module) const override;
    std::uint16_t check_request(const server::Operand& first, std::uint32_t option_word) const override;
    std::uint16_t check(const server::Operand& operand, std::uint32_t option_word) const override;
    std::unique_ptr<server::EntrySource> entries(const server::Operand& operand,
                                                 std::uint32_t option_word) const override;
    void fill(const server::ServerItem& item, bool notification, WireItem& wire) const override;
    std::uint16_t act(server::ServerItem& item, std::uint32_t option_word, bool no_disk_io) const override;
    void log_setup(std::uint32_t option_word) const override;
    std::vector<std::wstring> option_lines(std::uint32_t option_word) const override;
    std::wstring destination_line(const std::wstring& destination) const override;
    std::wstring target_label() const override { return L"TARGET"; }
    // The TARGET and result lines name what the link refers to: a relative target of a symbolic link as written,
    // anything else resolved under the current directory.
    std::wstring label_path(const server::Operand& operand, std::uint32_t option_word) const override;
    std::wstring line_path(const server::ServerItem& item) const override;
    std::wstring log_text(const server::ServerItem& item, bool completed) const override;

  private:
    const KyvdDocumentRoots* roots_;
};

const LinkServer& server_operation();

}  // namespace kyv::ops::link
