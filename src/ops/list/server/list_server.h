// The list operation on the server: the query answers with the name of the listing command; otherwise `ls` runs
// as a child process (an argument vector, no shell) on the received paths, relative ones below the session's
// folder, and its output goes back line by line, then its exit code. Only the test server links it.
#pragma once

#include "ops/framework/server/text_server.h"

namespace kyv::ops::list {

class ListServer final : public server::TextServerOperation {
  public:
    // The longest piece of one output line in one text block, in bytes; a longer line goes in several blocks, and
    // only its last carries the line-end marks.
    static constexpr std::size_t max_block_bytes = 8191;

    std::uint8_t code() const override { return 3; }
    std::wstring producer_class() const override {
        return L"_kyv::driver::listraw::initiator::KyvdiListRawCommandInvoker";
    }
    server::TextOutcome produce(const server::TextRequest& request, server::TextSink& sink) const override;
};

const ListServer& server_operation();

}  // namespace kyv::ops::list
