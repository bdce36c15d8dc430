#include "transport/address.h"

#include <gtest/gtest.h>

namespace kyv::KyvtUtility {
namespace {

struct Case {
    std::wstring text;
    bool accepted;
    std::wstring address;
    std::wstring rest;
};

TEST(Address, Ipv4Literals) {
    const Case cases[] = {
        {L"192.168.1.10", true, L"192.168.1.10", L""},
        {L"10.0.0.5", true, L"10.0.0.5", L""},
        {L"1..2.3", true, L"1..2.3", L""},  // an empty group counts as 0
        {L"1.2.3.4.5", true, L"1.2.3.4.", L"5"},
        {L"1.2.3", false, L"", L"1.2.3"},
        {L"1.2.3.400", false, L"", L"1.2.3.400"},
        {L"1.2.3.1000", false, L"", L"1.2.3.1000"},
        {L"1.2.3.4:22", false, L"", L"1.2.3.4:22"},
        {L"server.example.com", false, L"", L"server.example.com"},
        {L"", false, L"", L""},
    };
    for (const auto& c : cases) {
        std::wstring address = L"untouched", rest;
        EXPECT_EQ(split_ipv4_address(c.text, address, rest), c.accepted) << c.text;
        EXPECT_EQ(address, c.accepted ? c.address : L"untouched") << c.text;
        EXPECT_EQ(rest, c.rest) << c.text;
    }
}

TEST(Address, BracketedIpv6Literals) {
    const Case cases[] = {
        {L"[fe80::1]:22", true, L"fe80::1", L"22"},
        {L"[fe80::1]:2222:/d", true, L"fe80::1", L"2222:/d"},
        {L"[::1]", true, L"::1", L""},
        {L"[::]::x", true, L"::", L":x"},  // only one leading ':' is removed
        {L"[12345::1]", false, L"", L"[12345::1]"},
        {L"[1.2.3.4]", false, L"", L"[1.2.3.4]"},
        {L"[:]", false, L"", L"[:]"},
        {L"[fe80::1", false, L"", L"[fe80::1"},
        {L"fe80::1]", false, L"", L"fe80::1]"},
        {L"[0000:1111:2222:3333:4444:5555:6666:77777]", false, L"", L"[0000:1111:2222:3333:4444:5555:6666:77777]"},
    };
    for (const auto& c : cases) {
        std::wstring address = L"untouched", rest;
        EXPECT_EQ(split_bracketed_ipv6_address(c.text, address, rest), c.accepted) << c.text;
        EXPECT_EQ(address, c.accepted ? c.address : L"untouched") << c.text;
        EXPECT_EQ(rest, c.rest) << c.text;
    }
}

}  // namespace
}  // namespace kyv::KyvtUtility
