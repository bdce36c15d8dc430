#include "runtime/exception.h"

#include <gtest/gtest.h>

#include "runtime/log.h"

namespace ivra {
namespace {

TEST(Exception, WhatNamesTypeOwnerLineAndCause) {
    IvraIOException cause(L"ivra::io::IvraFile", L"disk full");
    IvraRuntimeException outer(L"_kyv::Owner", L"write failed", cause);
    std::string text = outer.what();
    EXPECT_EQ(text.rfind("ivra::_rt::IvraRuntimeException @ _kyv::Owner:L", 0), 0u) << text;
    EXPECT_NE(text.find(" : write failed > ivra::io::IvraIOException @ ivra::io::IvraFile:L"), std::string::npos);
    EXPECT_EQ(outer.full_message(), L"write failed disk full");
    auto copy = outer.clone();
    EXPECT_STREQ(copy->what(), outer.what());
    EXPECT_THROW(copy->rethrow(), IvraRuntimeException);
}

TEST(Log, FormatsWidePrintfWithNarrowArguments) {
    EXPECT_EQ(format_printf(L"%ls=%d (%hs) %08x", std::wstring(L"n"), 5, "narrow", 0xabcu), L"n=5 (narrow) 00000abc");
}

}  // namespace
}  // namespace ivra
