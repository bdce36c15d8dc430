#include <gtest/gtest.h>

#include "proto/struct/application_attribute.h"
#include "proto/struct/environment_modifier.h"
#include "proto/struct/security_bodies.h"
#include "proto/struct/session_bodies.h"
#include "runtime/exception.h"

namespace kyv::proto {
namespace {

TEST(ApplicationAttributes, KeepIdsAndTypesApart) {
    ApplicationAttributes set;
    set.add_attr_as_string(1, L"first", true);
    set.add_attr_as_string(1, L"second", true);
    EXPECT_EQ(set.application_name(), L"second");
    EXPECT_EQ(set.attributes().size(), 1u);
    EXPECT_THROW(set.add_attr_as_string(1, L"third", false), ivra::IvraIllegalStateException);

    set.add_attr_as_uint32(70, 5);
    EXPECT_THROW(set.add_attr_as_string(70, L"x", true), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(set.add_attr_as_string(70, L"x", false), ivra::IvraIllegalStateException);
    EXPECT_THROW(set.add_attr_as_uint8(70, 1), ivra::IvraIllegalStateException);

    EXPECT_THROW(set.put_uint16(63, 1), ivra::IvraIllegalArgumentException);
    set.put_uint16(64, 1);
    EXPECT_THROW(set.put_string(2, L"reserved"), ivra::IvraIllegalArgumentException);
    ASSERT_TRUE(set.find_attr(64));
    EXPECT_EQ(std::get<std::uint64_t>(set.find_attr(64)->value), 1u);

    ApplicationAttributes empty;
    EXPECT_THROW(empty.application_name(), ivra::IvraIllegalStateException);
}

TEST(ApplicationAttributes, BodiesHoldOneValueOfOneType) {
    ApplicationAttributeBody body{.id = 70};
    body.set_value_as_uint16(0x1234);
    EXPECT_EQ(body.get_value_as_uint16(), 0x1234);
    EXPECT_THROW(body.set_value_as_uint8(1), ivra::IvraIllegalStateException);
    EXPECT_THROW(body.get_value_as_uint8(), ivra::IvraIllegalStateException);
    EXPECT_THROW(body.get_string_value(), ivra::IvraIllegalStateException);
    // A received integer whose length is not its width is never read as that integer.
    ApplicationAttributeBody odd{.value_type = 3, .id = 70, .value = {1, 2, 3}};
    EXPECT_THROW(odd.get_value_as_uint16(), ivra::IvraIllegalStateException);
}

TEST(EnvironmentModifiers, MoveFromEmptyToFilledToFixed) {
    EnvironmentVariableModifierSet set;
    EXPECT_THROW(set.add({.command = 1}), ivra::IvraIllegalStateException);
    EXPECT_THROW(set.fix(), ivra::IvraIllegalStateException);
    set.init();
    EXPECT_THROW(set.init(), ivra::IvraIllegalStateException);
    set.rewind();
    EXPECT_FALSE(set.has_next());
    set.add({.command = 1, .name = L"A", .value = L"1"});
    set.add({.command = 2, .overwrite = true, .name = L"B"});
    set.fix();
    EXPECT_THROW(set.add({.command = 3}), ivra::IvraIllegalStateException);
    set.rewind();
    EXPECT_EQ(set.next().name, L"A");
    EXPECT_TRUE(set.has_next());
    EXPECT_TRUE(set.next().overwrite);
    EXPECT_FALSE(set.has_next());
    EXPECT_THROW(set.next(), ivra::IvraIllegalStateException);
}

TEST(EnvironmentModifiers, UmaskRecordPrints) {
    PrivilegeSeparationUmask record;
    EXPECT_EQ(record.to_string(), L"ps_umask[0:0000, f=0:0000, d=0:0000]");
    record.umask_set = true;
    record.umask = 022;
    EXPECT_EQ(record.to_string(), L"ps_umask[1:0022, f=0:0000, d=0:0000]");
}

TEST(EnvironmentModifiers, RecordsCarryTheLastMarkAndCommands) {
    SessionProperties properties{.transport_setting = 1, .session_buffer_size = 1 << 20};
    for (std::uint8_t command : {1, 2, 3}) {
        EnvironmentModifierRecord record;
        record.set_command(command);
        record.name = {'N'};
        properties.modifiers.push_back(record);
    }
    EXPECT_THROW(EnvironmentModifierRecord{}.set_command(4), ivra::IvraIllegalArgumentException);
    Bytes out;
    WireWriter w = struct_writer(out);
    properties.write(w);
    EXPECT_EQ(out[3], SessionProperties::flag_modifiers);
    WireReader r = struct_reader(out);
    const SessionProperties back = SessionProperties::read(r);
    ASSERT_EQ(back.modifiers.size(), 3u);
    EXPECT_EQ(back.modifiers[0].flags & EnvironmentModifierRecord::flag_last, 0);
    EXPECT_EQ(back.modifiers[1].flags & EnvironmentModifierRecord::flag_last, 0);
    EXPECT_NE(back.modifiers[2].flags & EnvironmentModifierRecord::flag_last, 0);
    // A list whose last record never comes ends with the data, as a structure error.
    Bytes cut(out.begin(), out.end() - 9);
    WireReader short_reader = struct_reader(cut);
    EXPECT_THROW(SessionProperties::read(short_reader), KyvpStructException);
}

TEST(SecurityNames, MapSuiteAndDigestNamesToTheirCodes) {
    EXPECT_EQ(cipher_suite_code(L"PLAIN"), 1);
    EXPECT_EQ(cipher_suite_code(L"AES192/CBC/HMAC"), 4);
    EXPECT_EQ(cipher_suite_code(L"AES256/CTR/VMAC64"), 47);
    EXPECT_EQ(cipher_suite_code(L"AES256/GCM"), 51);
    EXPECT_FALSE(cipher_suite_code(L"AES512/GCM"));
    EXPECT_EQ(digest_id(L"SHA512"), 9);
    EXPECT_EQ(digest_id(L"XXH32"), 21);
    EXPECT_FALSE(digest_id(L"SHA1"));
}

}  // namespace
}  // namespace kyv::proto
