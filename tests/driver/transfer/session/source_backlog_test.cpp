/*
 * Checks that the sources a full Source body leaves behind are handed out later in order, the
 * listed ones first and then the node's own.
 */
#include "driver/transfer/session/source_backlog.h"

#include <gtest/gtest.h>

#include "runtime/exception.h"

namespace kyv::driver::transfer::session {
namespace {

// A files-from list that overflows the Source body continues from the list, then from the node's own sources.
TEST(SourceBacklog, OverflowContinuesFromTheList) {
    const KyvdStringConverter converter(L"UTF-8", 65001);
    std::vector<std::wstring> listed;
    // Ten entries of 2002 and thirty of 2003 ASCII characters make 80,110 bytes, which is meant to
    // be more than one body takes.
    for (int i = 0; i < 40; ++i) listed.push_back(std::to_wstring(i) + L"/" + std::wstring(2000, L'x'));
    proto::SourceBody body;
    const std::size_t sent = fill_source_body(body, listed, converter);
    ASSERT_GT(sent, 0u);
    ASSERT_LT(sent, listed.size());
    EXPECT_EQ(body.paths.size(), sent);
    EXPECT_LE(body.raw_length(), proto::SourceBody::limit);

    KyvnInitiatorTransferProperties node;
    node.src_paths = {L"node-source"};
    SourceBacklog backlog;
    backlog.hold(listed, sent);
    std::vector<std::wstring> rest;
    while (backlog.has_next(node)) rest.push_back(backlog.next(node));
    std::vector<std::wstring> expected(listed.begin() + static_cast<std::ptrdiff_t>(sent), listed.end());
    expected.push_back(L"node-source");
    EXPECT_EQ(rest, expected);
    // has_next has just turned false, so a further next must throw instead of returning an empty
    // path.
    EXPECT_THROW(backlog.next(node), ivra::IvraIllegalStateException);
}

}  // namespace
}  // namespace kyv::driver::transfer::session
