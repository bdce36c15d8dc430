// The print-working-directory operation on the server: the session's current directory, with its links resolved
// when the physical bit is set, sent as one text. The record header says which of the logical and the physical bits
// the client set. Only the test server links it.
#pragma once

#include "ops/framework/server/text_server.h"

namespace kyv::ops::pwd {

class PwdServer final : public server::TextServerOperation {
  public:
    std::uint8_t code() const override { return 7; }
    std::wstring statistics_name() const override { return L"pwd"; }
    std::wstring producer_class() const override {
        return L"_kyv::driver::pwd::initiator::KyvdiPrintWorkingDirectoryResolver";
    }
    server::TextOutcome produce(const server::TextRequest& request, server::TextSink& sink) const override;
    std::vector<std::wstring> option_lines(const server::TextRequest& request) const override;
};

const PwdServer& server_operation();

}  // namespace kyv::ops::pwd
