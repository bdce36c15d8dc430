// The make-directory operation on the server: every operand is one directory to make, with its missing parents
// under the parents option. No question is asked; each result goes to the client with its flags (made, a parent
// made on the way, already there). The parent must pass the access test of a written file before anything is
// said about the directory, so that the roots hide what lies outside them. Only the test server links it.
#pragma once

#include "ops/framework/server/server_operation.h"

namespace kyv {
class KyvdDocumentRoots;
}

namespace kyv::ops::mkdir {

class MakeDirectoryServer final : public server::ServerOperation {
  public:
    // `roots` confine where directories may be made; none, or an empty set, grant everything.
    explicit MakeDirectoryServer(const KyvdDocumentRoots* roots = nullptr) : roots_(roots) {}

    std::uint8_t code() const override { return 6; }
    std::wstring statistics_name() const override { return L"mkd"; }
    std::uint8_t request_body() const override { return 82; }
    std::wstring request_queue_class() const override {
        return L"_kyv::driver::mkd::session::mq::KyvdMakeDirectoryFileRequestMessageQueue";
    }
    bool confirms() const override { return false; }
    // Module 1 makes the directories, 2 finds them, 3 reports them.
    ModuleNumbers module_numbers() const override { return {.finder = 2, .performer = 1, .requester = 3}; }
    std::wstring record_kind() const override { return L"DC"; }
    std::wstring module_class(std::uint8_t module) const override;
    std::uint16_t check(const server::Operand&, std::uint32_t) const override { return 0; }
    std::unique_ptr<server::EntrySource> entries(const server::Operand& operand,
                                                 std::uint32_t option_word) const override;
    void fill(const server::ServerItem& item, bool notification, WireItem& wire) const override;
    // 0 with the result in the flags, or 0xAFFE when the roots refuse writing into the parent.
    std::uint16_t act(server::ServerItem& item, std::uint32_t option_word, bool no_disk_io) const override;
    std::vector<std::wstring> option_lines(std::uint32_t option_word) const override;
    std::wstring log_text(const server::ServerItem& item, bool completed) const override;
    std::wstring target_label() const override { return L"DIR"; }
    // The DIR, result and log lines name the directory resolved under the current directory.
    std::wstring label_path(const server::Operand& operand, std::uint32_t option_word) const override;
    std::wstring line_path(const server::ServerItem& item) const override;

  private:
    const KyvdDocumentRoots* roots_;
};

const MakeDirectoryServer& server_operation();

}  // namespace kyv::ops::mkdir
