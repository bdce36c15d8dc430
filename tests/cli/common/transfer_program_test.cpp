#include "cli/common/transfer_program.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/exception.h"

namespace kyv::program {
namespace {

// A program whose option step fails in a way no step expects; it ends as it ends every refusal before a run.
class FailingProgram final : public TransferProgram {
  public:
    FailingProgram() : TransferProgram(L"kyv", identity_) {}

  private:
    [[noreturn]] void exit_before_run(std::uint8_t status) override { std::_Exit(status == status::setup ? 42 : 1); }
    KyvCLIClientCommandProperties& cli() override { return cli_; }
    KyvCLIClientConfigurationProperties& config() override { throw ivra::IvraIllegalStateException(L"t"); }
    void read_options(int, wchar_t**) override { throw ivra::IvraIllegalStateException(L"owner", L"Not ready."); }
    std::wstring usage_text() override { return {}; }
    std::vector<std::wstring> key_names() override { return {}; }
    bool quiet() override { return false; }
    LibraryStart library_start() override { return {}; }
    void read_operands(int, wchar_t**, int) override {}
    void check(int) override {}
    void fill_properties(command::KyvTransferCommandProperties&) override {}
    RetryPolicy retry_policy() override { return {}; }
    ConnectionListener& connection() override { return connection_; }
    bool restart(const std::wstring&, command::KyvTransferCommandProperties&) override { return false; }
    int exit_code(const Outcome& outcome) override { return outcome.result; }

    static inline const ProgramIdentity identity_{L"kyv client (kyv)", L"1"};
    KyvCLIClientCommandProperties cli_;
    ConnectionListener connection_{false};
};

TEST(TransferProgram, AnUnexpectedFailureEndsAsARefusalBeforeTheRun) {
    wchar_t name[] = L"kyv";
    wchar_t* argv[] = {name, nullptr};
    EXPECT_EXIT(FailingProgram().run(1, argv), ::testing::ExitedWithCode(42),
                "kyv: application unexpectedly stopped: .*Not ready\\.");
}

}  // namespace
}  // namespace kyv::program
