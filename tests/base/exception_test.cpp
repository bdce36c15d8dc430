#include "base/exception.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/shared_data.h"
#include "runtime/log.h"

namespace kyv {
namespace {

bool starts_with(const char* text, std::string_view prefix) {
    return std::string_view(text).starts_with(prefix);
}

TEST(ProductException, WhatTextsCarryTheTypeNames) {
    EXPECT_TRUE(starts_with(KyvException(L"o").what(), "_kyv::KyvException @ o:L"));
    EXPECT_TRUE(starts_with(KyvnException(L"o", L"m").what(), "_kyv::node:KyvnException @ o:L"));
    EXPECT_TRUE(starts_with(KyvInterProcessException(L"o").what(), "_kyv::ipc::KyvInterProcessException @ "));
    KyvpIncompatibleProtocolVersionException incompatible(L"m");
    EXPECT_TRUE(starts_with(incompatible.what(), "_kyv::proto::msg::KyvpIncompatibleProtocolVersionException @ m"));
    EXPECT_EQ(incompatible.get_code(), Reason::none);
    EXPECT_EQ(static_cast<const KyvpException&>(*incompatible.clone()).get_code(), Reason::none);
}

TEST(ProductException, CodesAndAbortedFlagSurviveCopiesAndClones) {
    ivra::IvraIOException cause(L"ivra::io::IvraFile", L"gone");
    KyvpException wrapped(L"s", cause);
    EXPECT_EQ(wrapped.get_code(), Reason::none);
    EXPECT_TRUE(std::string_view(wrapped.what()).ends_with(std::string(" > ") + cause.what()));

    KyvpException coded(L"s", L"m", Reason::incompatible_protocol_version);
    auto coded_clone = coded.clone();
    EXPECT_EQ(dynamic_cast<KyvpException&>(*coded_clone).get_code(), Reason::incompatible_protocol_version);

    KyvdException plain(L"d");
    EXPECT_EQ(plain.get_code(), Reason::none);
    EXPECT_FALSE(plain.is_aborted());
    KyvdException aborted = KyvdException::aborted(L"d");
    KyvdException copy = aborted;
    auto clone = aborted.clone();
    std::vector<const KyvdException*> forms{&aborted, &copy, dynamic_cast<const KyvdException*>(clone.get())};
    for (const KyvdException* e : forms) {
        EXPECT_TRUE(e->is_aborted());
        EXPECT_EQ(e->get_code(), Reason::none);
    }
    KyvdException failed(L"d", L"m", Reason::authentication_failed);
    EXPECT_EQ(dynamic_cast<KyvdException&>(*failed.clone()).get_code(), Reason::authentication_failed);
    EXPECT_FALSE(dynamic_cast<KyvdException&>(*failed.clone()).is_aborted());
}

struct Recorder : ivra::LogSink {
    std::vector<std::wstring> lines;
    void write(ivra::LogLevel, std::wstring_view text) override { lines.emplace_back(text); }
};

class Shared : public NotSharedData<Shared> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::test::Shared";
};

TEST(SharedData, BothOperationsLogAnInternalErrorAndThrow) {
    Recorder recorder;
    ivra::set_log_sink(&recorder);
    Shared shared;
    KyvInterProcessSharedData& base = shared;
    for (auto operation :
         {&KyvInterProcessSharedData::write_shared_data, &KyvInterProcessSharedData::read_shared_data}) {
        try {
            (base.*operation)();
            ADD_FAILURE() << "no exception";
        } catch (const KyvInterProcessException& e) {
            EXPECT_TRUE(starts_with(e.what(), "_kyv::ipc::KyvInterProcessException @ _kyv::test::Shared:L"));
        }
    }
    ivra::reset_log_sink();
    EXPECT_EQ(recorder.lines, (std::vector<std::wstring>{L"Internal error.", L"Internal error."}));
}

}  // namespace
}  // namespace kyv
