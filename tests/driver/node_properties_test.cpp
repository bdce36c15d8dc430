#include "driver/node_properties.h"

#include <gtest/gtest.h>

namespace kyv {
namespace {

TEST(NodeProperties, AssigningTheBasePartKeepsTheClientFieldsOut) {
    KyvnInitiatorProperties source;
    source.max_num_files = 7;
    source.host = L"h";
    KyvnProperties base;
    base.clear();
    base = source;  // only the part every node needs is kept
    EXPECT_EQ(base.max_num_files, 7u);
    EXPECT_EQ(base.max_send_file_size, -1);
}

}  // namespace
}  // namespace kyv
