#include "runtime/exception.h"

#include <gtest/gtest.h>

#include "runtime/log.h"
#include "runtime/text.h"

#include <utility>
#include <vector>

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

namespace ivra {
namespace {

struct Collect : LogSink {
    std::vector<std::pair<LogLevel, std::wstring>> entries;
    void write(LogLevel level, std::wstring_view text) override { entries.emplace_back(level, text); }
};

TEST(Log, LevelNamesAndCaughtExceptions) {
    struct Case {
        std::wstring name;
        LogLevel level;
    } cases[] = {{L"DEBUG", LogLevel::debug}, {L"warning", LogLevel::warning}, {L"Err", LogLevel::err},
                 {L"EMERG", LogLevel::emerg}, {L"TRACE", LogLevel::info},      {L"loud", LogLevel::info}};
    for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.name), c.level) << text::to_utf8(c.name);

    Collect sink;
    set_log_sink(&sink);
    IvraIOException cause(L"ivra::io::IvraFile", L"disk full");
    IvraRuntimeException caught(L"_kyv::Owner", L"write failed", cause);
    log_caught(L"_kyv::Caller", caught);
    set_application_log_level(LogLevel::debug);
    log_caught(L"_kyv::Caller", caught);
    set_application_log_level(LogLevel::info);
    reset_log_sink();
    ASSERT_EQ(sink.entries.size(), 2u);
    EXPECT_EQ(sink.entries[0], std::make_pair(LogLevel::info, std::wstring(L"write failed disk full")));
    EXPECT_EQ(sink.entries[1].first, LogLevel::debug);
    EXPECT_TRUE(sink.entries[1].second.find(L":ivra::_rt::IvraRuntimeException @ _kyv::Owner:L") != std::wstring::npos);
}

}  // namespace
}  // namespace ivra
