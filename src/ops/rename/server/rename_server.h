// The rename operation on the server. Each source (a literal name, else a last element with "*" or "?" as a
// pattern over its parent) is one entry; its target is the destination, or the destination joined with the
// entry's name when the destination is a directory or two sources or more were given. The client confirms each
// entry, which is then moved over its target in one step, so a failed move leaves the target as it was. The
// document roots must grant reading the source, writing the target and, where one is replaced, deleting it; a
// refused entry ends with 0xAFFE, and nothing is said of what lies outside them. Only the test server links it.
#pragma once

#include "ops/framework/server/server_operation.h"

namespace kyv {
class KyvdDocumentRoots;
}

namespace kyv::ops::rename {

class RenameServer final : public server::ServerOperation {
  public:
    // `roots` confine what may be moved and where; none, or an empty set, grant everything.
    explicit RenameServer(const KyvdDocumentRoots* roots = nullptr) : roots_(roots) {}

    std::uint8_t code() const override { return 5; }
    std::wstring statistics_name() const override { return L"rename"; }
    std::uint8_t request_body() const override { return 84; }
    std::wstring request_queue_class() const override {
        return L"_kyv::driver::rename::session::mq::KyvdRenameFileRequestMessageQueue";
    }
    // Module 1 finds the entries, 2 asks and reports, 3 renames.
    ModuleNumbers module_numbers() const override { return {.finder = 1, .performer = 3, .requester = 2}; }
    std::wstring record_kind() const override { return L"FM"; }
    std::wstring module_class(std::uint8_t module) const override;
    // Two sources or more need an existing directory: else 0xA001 (missing) or 0xA00A (not a directory).
    std::uint16_t check(const server::Operand& operand, std::uint32_t option_word) const override;
    // The same test for the Response, on the first source.
    std::uint16_t check_request(const server::Operand& first, std::uint32_t option_word) const override;
    bool takes_destination() const override { return true; }
    bool ends_operation(std::uint16_t reason, bool notification) const override;
    std::unique_ptr<server::EntrySource> entries(const server::Operand& operand,
                                                 std::uint32_t option_word) const override;
    void fill(const server::ServerItem& item, bool notification, WireItem& wire) const override;
    std::uint16_t act(server::ServerItem& item, std::uint32_t option_word, bool no_disk_io) const override;
    std::vector<std::wstring> option_lines(std::uint32_t option_word) const override;
    std::wstring log_text(const server::ServerItem& item, bool completed) const override;
    std::wstring destination_line(const std::wstring& destination) const override { return L"DST " + destination; }
    std::wstring target_label() const override { return L"SRC"; }
    // The SRC lines name the source resolved under the current directory, the result lines the file renamed.
    std::wstring label_path(const server::Operand& operand, std::uint32_t option_word) const override;
    std::wstring line_path(const server::ServerItem& item) const override;

  private:
    const KyvdDocumentRoots* roots_;
};

const RenameServer& server_operation();

}  // namespace kyv::ops::rename
