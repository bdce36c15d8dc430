// The remove operation on the server: the check of an operand, the walk that finds its entries, the request
// flags of an entry, and the removal itself. The document roots must grant deleting an entry and each emptied
// directory removed after it; a refused entry ends with 0xAFFE before its question, with no line, and nothing is
// said of it. Only the test server links it.
#pragma once

#include "ops/framework/server/server_operation.h"

namespace kyv {
class KyvdDocumentRoots;
}

namespace kyv::ops::remove {

class RemoveServer final : public server::ServerOperation {
  public:
    // `roots` confine what may be removed; none, or an empty set, grant everything.
    explicit RemoveServer(const KyvdDocumentRoots* roots = nullptr) : roots_(roots) {}

    std::uint8_t code() const override { return 2; }
    std::wstring statistics_name() const override { return L"remove"; }
    std::uint8_t request_body() const override { return 77; }
    std::wstring request_queue_class() const override {
        return L"_kyv::driver::remove::session::mq::KyvdRemoveFileRequestMessageQueue";
    }
    std::wstring module_class(std::uint8_t module) const override;
    std::uint16_t check(const server::Operand& operand, std::uint32_t option_word) const override;
    std::unique_ptr<server::EntrySource> entries(const server::Operand& operand,
                                                 std::uint32_t option_word) const override;
    void fill(const server::ServerItem& item, bool notification, WireItem& wire) const override;
    std::uint16_t act(server::ServerItem& item, std::uint32_t option_word, bool no_disk_io) const override;
    std::vector<std::wstring> option_lines(std::uint32_t option_word) const override;
    std::wstring target_label() const override { return L"TARGET"; }
    bool lines_name_operand() const override { return true; }
    std::wstring log_text(const server::ServerItem& item, bool completed) const override;

  private:
    const KyvdDocumentRoots* roots_;
};

const RemoveServer& server_operation();

}  // namespace kyv::ops::remove
