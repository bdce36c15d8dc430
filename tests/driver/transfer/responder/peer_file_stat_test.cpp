// A requested file keeps the peer's view of it (the size that the peer reports, its attributes and their time) only
// where the peer's version exchanges file-stat records and something on this side may ask about it.
#include <gtest/gtest.h>

#include "driver/transfer/responder/responder_driver.h"
#include "harness.h"
#include "runtime/file_attributes.h"

namespace kyv_test {
namespace {

using kyv::OverwriteMode;
using kyv::driver::transfer::responder::KyvdtResponder_;

// Each constant packs a version into one byte: the first number shifted left by three, the second
// in the low bits. So v1_3 is 8 + 3 = 11 and v1_4 is 8 + 4 = 12.
constexpr std::uint8_t v1_3 = (1 << 3) | 3, v1_4 = (1 << 3) | 4;

TEST(PeerFileStat, KeptWhereThePeerSendsItAndThisSideMayAsk) {
    ivra::AttributeFields fields;
    // Octal 0100640 is the regular-file type bits together with permissions 0640.
    fields.mode = 0100640;
    fields.mtime = ivra::FileTime{1583280000, 7};
    const ivra::Bytes raw = ivra::IvraFileAttributes(fields).to_bytes();
    struct Case {
        const char* what;
        std::uint8_t version;
        void (*configure)(KyvdtrProperties&);
        bool with_attributes;
        bool kept;
    };
    // Neighbouring cases differ in few settings, so the table shows which condition decides:
    // adding sync_ex turns the overwrite question from kept to dropped, and version v1_3 does the
    // same to the file filter.
    const Case cases[] = {
        {"file filter", v1_4, [](KyvdtrProperties& p) { p.file_filter_handler = true; }, true, true},
        {"compatible mode", v1_4, [](KyvdtrProperties& p) { p.options.varsk_compatible = true; }, true, true},
        {"overwrite question", v1_4,
         [](KyvdtrProperties& p) {
             p.avail_interaction = true;
             p.options.overwrite_mode = OverwriteMode::confirm;
         },
         true, true},
        {"overwrite question in a synchronisation", v1_4,
         [](KyvdtrProperties& p) {
             p.avail_interaction = true;
             p.options.overwrite_mode = OverwriteMode::confirm;
             p.options.sync_ex = true;
         },
         true, false},
        {"nothing asks", v1_4, [](KyvdtrProperties&) {}, true, false},
        {"a peer without file-stat records", v1_3, [](KyvdtrProperties& p) { p.file_filter_handler = true; }, true,
         false},
        {"no attributes", v1_4, [](KyvdtrProperties& p) { p.file_filter_handler = true; }, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KyvdtrProperties properties;
        c.configure(properties);
        KyvdtrFile file(L"/d/f", L"f", 5, 1, 0, false, false);
        // A marker in a field that the call clears when it keeps the peer's view. Afterwards an
        // empty name means that the record was taken over, and a surviving "before" that the file
        // was left as it was.
        file.counter_name = L"before";
        std::optional<ivra::IvraFileAttributes> decoded;
        // Without attributes decoded stays empty and the raw view below is empty too, so the call
        // gets the two forms in agreement.
        if (c.with_attributes) decoded.emplace(ivra::attr::posix_type, raw);
        KyvdtResponder_::set_counter_fstat(properties, c.version, file, 5, decoded, ivra::attr::posix_type,
                                           c.with_attributes ? ivra::ByteView(raw) : ivra::ByteView());
        EXPECT_EQ(file.counter_present, c.kept);
        if (c.kept) {
            EXPECT_TRUE(file.counter_name.empty());
            EXPECT_EQ(file.counter_size, 5u);
            EXPECT_EQ(file.counter_mtime, 1583280000);
            // ASSERT rather than EXPECT, because the next line reads through counter_attrs.
            ASSERT_TRUE(file.counter_attrs);
            EXPECT_EQ(file.counter_attrs->fields(), fields);
        } else {
            EXPECT_EQ(file.counter_name, L"before");
            EXPECT_FALSE(file.counter_attrs);
        }
    }
}

}  // namespace
}  // namespace kyv_test
