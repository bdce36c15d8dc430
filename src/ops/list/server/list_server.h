// The list operation on the server: the query answers with the name of the listing command; otherwise each received
// path (relative ones below the session's folder, none at all meaning that folder) passes the document roots or
// gets a rejection line, and `ls` runs as a child process in the session's folder (an argument vector, no shell,
// "--" before the paths) on the permitted ones, as they were received. Its output goes back line by line, then its exit
// code to clients from version 1.1 on. The rejection lines go first; when every path is refused, no command runs
// and the exit code is 2, else a refused options text or a missing session folder fails the operation. The
// record header says whether it was a query and the options text, then "FILE" for each path; the server log gets
// "ListFilesRawFormat[LR] PATH" for each path that the roots permit, even in a query. Only the test server links it.
#pragma once

#include "ops/framework/server/text_server.h"

namespace kyv {
class KyvdDocumentRoots;
}

namespace kyv::ops::list {

class ListServer final : public server::TextServerOperation {
  public:
    // The longest piece of one output line in one text block, in bytes; a longer line goes in several blocks, and
    // only its last carries the line-end marks.
    static constexpr std::size_t max_block_bytes = 8191;

    // `roots` confine what may be listed; none, or an empty set, grant everything.
    explicit ListServer(const KyvdDocumentRoots* roots = nullptr) : roots_(roots) {}

    std::uint8_t code() const override { return 3; }
    std::wstring statistics_name() const override { return L"listraw"; }
    std::wstring producer_class() const override {
        return L"_kyv::driver::listraw::initiator::KyvdiListRawCommandInvoker";
    }
    server::TextOutcome produce(const server::TextRequest& request, server::TextSink& sink) const override;
    std::vector<std::wstring> option_lines(const server::TextRequest& request) const override;
    std::wstring target_label() const override { return L"FILE"; }

  private:
    const KyvdDocumentRoots* roots_;
};

const ListServer& server_operation();

}  // namespace kyv::ops::list
