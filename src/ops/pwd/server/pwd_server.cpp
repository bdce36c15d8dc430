#include "ops/pwd/server/pwd_server.h"

#include <filesystem>

#include "base/reason.h"
#include "ops/pwd/pwd_operation.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::ops::pwd {

server::TextOutcome PwdServer::produce(const server::TextRequest& request, server::TextSink& sink) const {
    std::wstring directory = request.current_dir;
    if ((request.option_word & physical) != 0) {
        // The directory with its links resolved; one that cannot be resolved is a security error.
        std::error_code ec;
        const auto canonical = std::filesystem::canonical(ivra::text::to_system(directory), ec);
        if (ec) {
            ivra::log_info(producer_class(),
                           L"You have a security error during resolving a directory to be printed as the working "
                           L"one (%hs).",
                           ec.message().c_str());
            return {.reason = kyv::code(Reason::access_denied)};
        }
        directory = ivra::text::from_system(canonical.string());
    }
    sink.push(directory, false);
    return {};
}

std::vector<std::wstring> PwdServer::option_lines(const server::TextRequest& request) const {
    const auto yes_no = [&request](std::uint32_t bit) { return (request.option_word & bit) != 0 ? L"yes" : L"no"; };
    return {std::wstring(L"OPT logical ") + yes_no(logical), std::wstring(L"OPT physical ") + yes_no(physical)};
}

const PwdServer& server_operation() {
    static const PwdServer operation;
    return operation;
}

}  // namespace kyv::ops::pwd
