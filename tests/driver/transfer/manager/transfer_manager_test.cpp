/*
 * Checks the shared transfer manager, the I/O limiter and the negotiation tables by calling them
 * directly, without a session. The manager tests follow a negotiated digest name to its hash
 * wrappers, round I/O sizes to the alignment unit, and put questions to scripted handlers whose
 * null response means that nobody answered. The limiter tests supply their own clock, so time
 * passes only where a test adds to it. The table tests pin the exact names and numbers.
 */
#include "driver/transfer/common/transfer_manager.h"

#include <gtest/gtest.h>

#include "base/exception.h"
#include "driver/fakes.h"
#include "driver/negotiation_tables.h"
#include "driver/transfer/common/transfer_io_limiter.h"

namespace kyv {
namespace {

namespace ia = driver::transfer::interaction;

// Fills in the required overrides with neutral values and ignores the notifications, so the tests
// judge by return values, exceptions and what their handlers counted. The using-declaration lets
// them call set_align_unit.
struct Manager : KyvdtManager {
    bool uses_checksum() const override { return false; }
    std::wstring get_digest_method_name(std::wstring& out) const override { return out; }
    bool get_driver_flag() const override { return false; }
    std::uint32_t get_driver_value_a() const override { return 0; }
    std::uint32_t get_driver_value_b() const override { return 0; }
    void notify_begin() override {}
    void notify_completed() override {}
    void notify_failed(std::uint16_t) override {}
    void on_module_finished(std::uint32_t, std::uint16_t, const KyvdModuleState&) override {}
    std::uint64_t get_initial_header_block_size() const override { return 0; }
    std::uint64_t get_max_header_block_size() const override { return 0; }
    bool is_interaction_available() const override { return false; }
    bool get_session_flag_a() const override { return false; }
    bool get_session_flag_b() const override { return false; }
    using KyvdtManager::set_align_unit;

  protected:
    bool perform_abort(std::uint16_t) override { return true; }
    void on_peer_abort() override {}
    void on_session_failure() override {}
};

// One name sets two algorithms: SHA256 serves both data integrity and file digest, while XXH64
// leaves data integrity empty.
TEST(TransferManager, NegotiatedDigestNamesChooseTheHashAlgorithms) {
    Manager sha;
    sha.setup_hash_manager(L"SHA256");
    ASSERT_NE(sha.get_hash_manager(), nullptr);
    EXPECT_EQ(sha.get_hash_manager()->data_integrity(), L"SHA-256");
    EXPECT_EQ(sha.get_hash_manager()->file_digest(), L"SHA-256");
    std::uint8_t method = 0;
    ASSERT_NE(sha.new_hash_wrapper(KyvdtManager::data_integrity_kind, &method), nullptr);
    // The number handed out with the wrapper is the one the negotiation table gives for the same
    // name.
    EXPECT_EQ(method, negotiation::parse_digest_method(L"SHA256"));

    Manager xxh;
    xxh.setup_hash_manager(L"XXH64");
    EXPECT_EQ(xxh.get_hash_manager()->data_integrity(), L"");
    // With no data integrity algorithm this kind yields null instead of throwing, so callers have
    // to check for it; kind 0 still gets its wrapper.
    EXPECT_EQ(xxh.new_hash_wrapper(KyvdtManager::data_integrity_kind), nullptr);
    auto wrapper = xxh.new_hash_wrapper(0, &method);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->algorithm(), L"XXH-64");
    EXPECT_EQ(method, 20);

    Manager unknown;
    // Names are matched by exact case. Setup does not throw on an unknown one; the error comes
    // only when a wrapper is requested.
    unknown.setup_hash_manager(L"sha256");
    EXPECT_EQ(unknown.get_hash_manager(), nullptr);
    EXPECT_THROW(unknown.new_hash_wrapper(0), ivra::IvraIllegalStateException);
}

TEST(TransferManager, AlignedSizesKeepTheLastWhileItFits) {
    Manager manager;
    // Without an alignment unit there is nothing to round to, so the call throws.
    EXPECT_THROW(manager.calc_fio_aligned_size(1), ivra::IvraIllegalStateException);
    manager.set_align_unit(4096);
    EXPECT_EQ(manager.calc_fio_aligned_size(1), 4096u);
    // An exact multiple stays as it is and does not move up to 8192.
    EXPECT_EQ(manager.calc_fio_aligned_size(4096), 4096u);
    EXPECT_EQ(manager.calc_fio_aligned_size(4000), 4096u);
    // One byte more than 2 * 4096 takes a third unit: 3 * 4096 = 12288.
    EXPECT_EQ(manager.calc_fio_aligned_size(8193), 12288u);
}

// Hands out the prepared answers from the front, then null. The count goes up before that check,
// so unanswered questions are counted as well.
struct ScriptedOverwrite : ia::KyvdtOverwriteConfirmationEventHandler {
    std::vector<std::unique_ptr<ia::KyvdtOverwriteConfirmationEventResponse>> answers;
    int asked = 0;
    std::unique_ptr<ia::KyvdtOverwriteConfirmationEventResponse> respond(
        ia::KyvdtOverwriteConfirmationEvent&) override {
        ++asked;
        if (answers.empty()) return nullptr;
        // The answer is moved out first, since erasing its slot would otherwise destroy it.
        auto a = std::move(answers.front());
        answers.erase(answers.begin());
        return a;
    }
};

// The first answer is a no for one file only, so the manager asks again; the second is a yes for
// all. The last two questions must be settled from memory: a third call to the handler would find
// no answer left, which counts as no, and would raise the count above 2.
TEST(TransferManager, OverwriteAnswersForAllFilesAreRemembered) {
    Manager manager;
    ScriptedOverwrite handler;
    handler.answers.push_back(ia::KyvdtOverwriteConfirmationEventResponse::create(false, false));
    handler.answers.push_back(ia::KyvdtOverwriteConfirmationEventResponse::create(true, true));
    manager.set_interaction_handler(&handler);
    const ia::CalendarTime t{};
    auto ask = [&] { return manager.req_confirm_ui(1, L"p", L"s", 1, &t, L"d", 2, &t); };
    EXPECT_FALSE(ask());
    EXPECT_TRUE(ask());
    EXPECT_TRUE(ask());
    EXPECT_TRUE(ask());
    EXPECT_EQ(handler.asked, 2);
}

TEST(TransferManager, NoResponseCountsAsNo) {
    Manager manager;
    ScriptedOverwrite handler;
    manager.set_interaction_handler(&handler);
    const ia::CalendarTime t{};
    EXPECT_FALSE(manager.req_confirm_ui(0, L"p", L"s", 1, &t, L"d", 2, &t));
    // A missing time is an error of the caller and throws, unlike a missing answer.
    EXPECT_THROW(manager.req_confirm_ui(0, L"p", L"s", 1, nullptr, L"d", 2, &t), ivra::IvraNullPointerException);

    // Gives no response until the flag is set, so one handler covers both outcomes.
    struct Filter : ia::KyvdTransferFileFilterEventHandler {
        bool give = false;
        std::unique_ptr<ia::KyvdTransferFileFilterEventResponse> respond(ia::KyvdTransferFileFilterEvent&) override {
            return give ? ia::KyvdTransferFileFilterEventResponse::create(true) : nullptr;
        }
    } filter;
    const KyvdtManager::EntryKind file{.exists = true, .regular = true};
    const KyvdtManager::EntryKind missing{};
    // Having no filter handler at all throws, whereas a handler that gives no response yields 0.
    EXPECT_THROW(manager.req_confirm_ff(1, file, 0, L"s", 1, &t, missing, L"d", 0, nullptr),
                 ivra::IvraIllegalStateException);
    manager.set_file_filter_handler(&filter);
    EXPECT_EQ(manager.req_confirm_ff(1, file, 0, L"s", 1, &t, missing, L"d", 0, nullptr), 0);
    filter.give = true;
    EXPECT_EQ(manager.req_confirm_ff(1, file, 0, L"s", 1, &t, missing, L"d", 0, nullptr), 1);
    // A null destination time was accepted while the destination was missing; once it exists, its
    // time is required.
    EXPECT_THROW(manager.req_confirm_ff(1, file, 0, L"s", 1, &t, file, L"d", 0, nullptr),
                 ivra::IvraNullPointerException);
}

TEST(TransferIoLimiter, QuotaPerSliceAndRefillAfterIt) {
    std::chrono::microseconds now{1000000};
    KyvdTransferIOManagedContext limiter([&] { return now; });
    EXPECT_EQ(limiter.acquire(5000), 5000);  // no limit
    EXPECT_EQ(limiter.acquire(0), 0);
    EXPECT_THROW(limiter.acquire(-1), ivra::IvraIllegalArgumentException);

    limiter.set_bw_manager(3200);
    // The limit of 3200 gives 3200 / 32 = 100 bytes a slice. A larger request is cut to what is
    // left, so callers must cope with a partial grant and with 0.
    EXPECT_EQ(limiter.acquire(1000), 100);
    EXPECT_EQ(limiter.acquire(1000), 0);
    now += std::chrono::milliseconds(250);
    EXPECT_EQ(limiter.acquire(1000), 0);  // decided before the clock is read; refills
    EXPECT_EQ(limiter.acquire(1000), 100);
}

TEST(TransferIoLimiter, AVeryLowLimitStillGrantsAByteASlice) {
    std::chrono::microseconds now{0};
    KyvdTransferIOManagedContext limiter([&] { return now; });
    // By the same ratio 8 / 32 would be a quarter of a byte, which is raised to 1 so that a
    // transfer still advances.
    limiter.set_bw_manager(8);
    EXPECT_EQ(limiter.acquire(10), 1);
    EXPECT_EQ(limiter.acquire(10), 0);
    now += std::chrono::milliseconds(300);
    // The result is ignored: this call is still decided on the used-up quota and only refills it
    // for the next one.
    limiter.acquire(10);
    EXPECT_EQ(limiter.acquire(10), 1);
}

TEST(NegotiationTables, NamesAndNumbers) {
    EXPECT_EQ(negotiation::parse_encoding(L"UTF16"), 1200);
    EXPECT_THROW(negotiation::parse_encoding(L"utf8"), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(negotiation::parse_crypt_method(L"AES256/CBC"), 8);
    // Both CBC names share the number 8, so the number alone does not tell which name was
    // negotiated.
    EXPECT_EQ(negotiation::parse_crypt_method(L"AES256/CBC/HMAC"), 8);
    EXPECT_EQ(negotiation::parse_crypt_method(L"AES256/GCM"), 51);
    EXPECT_THROW(negotiation::parse_crypt_method(L"aes256/cbc"), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(negotiation::digest_method_name(19), L"XXH128");
    EXPECT_THROW(negotiation::digest_method_name(2), ivra::IvraIllegalArgumentException);
    // The levels 0 and 9 fit 1 << (level + 1): 1 << 1 = 0x2 and 1 << 10 = 0x400. The value 255 has
    // the lowest bit to itself.
    EXPECT_EQ(negotiation::deflate_flag_from_level(255), 0x1);
    EXPECT_EQ(negotiation::deflate_flag_from_level(0), 0x2);
    EXPECT_EQ(negotiation::deflate_level_from_flag(0x400), 9);
    EXPECT_THROW(negotiation::deflate_flag_from_level(10), ivra::IvraIllegalArgumentException);
    // Two bits at once name no single level, so the flag is refused.
    EXPECT_THROW(negotiation::deflate_level_from_flag(0x3), ivra::IvraIllegalArgumentException);
}

}  // namespace
}  // namespace kyv
