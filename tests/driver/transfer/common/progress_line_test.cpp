/*
 * Pins down the text of progress lines: the transfer rate, the native line whose name field grows
 * with the console, and the compatible lines for one file and for the whole transfer. The text
 * functions are called with a fixed start time and a made-up current time, so the results do not
 * depend on the clock. Further tests send lines through a captured console, natively or by way of
 * the compatible logger. There a ProgressFlags object, handed from call to call, keeps whether a
 * line and whether the final line was printed.
 */
#include "driver/transfer/common/progress_line.h"

#include <gtest/gtest.h>

#include "capture_console.h"
#include "driver/transfer/common/compatible_log.h"

namespace kyv::driver::transfer {
namespace {

constexpr TimeOfDay t0{1000, 0};
// Gives the time that many microseconds after t0. As t0 has no fraction, the remainder needs no
// carry: after(2500000) is second 1002 and 500000 microseconds. Meant for values from 0 up.
TimeOfDay after(std::int64_t us) {
    return {t0.seconds + us / 1000000, static_cast<std::int32_t>(us % 1000000)};
}

TEST(ProgressLine, Rates) {
    // The first line of a file has no rate, whatever the byte count and the elapsed time are.
    EXPECT_EQ(KyvdTransferUtility::rate(true, 1000, after(1000000), t0), 0u);
    EXPECT_EQ(KyvdTransferUtility::rate(false, 0, after(1000000), t0), 0u);
    // 1000 bytes in 0.016 s are 62500 a second. The 16 ms replace an elapsed time of zero alone:
    // the 500 microseconds below are used as they are and give 2000000.
    EXPECT_EQ(KyvdTransferUtility::rate(false, 1000, t0, t0), 62500u);  // 0 taken as 16 ms
    EXPECT_EQ(KyvdTransferUtility::rate(false, 1000, after(2000000), t0), 500u);
    EXPECT_EQ(KyvdTransferUtility::rate(false, 1000, after(500), t0), 2000000u);
    // This many bytes in 2 ms mean 500 times as many in a second, which is more than 64 bits hold,
    // so the result stays at the largest value.
    EXPECT_EQ(KyvdTransferUtility::rate(false, INT64_MAX, after(2000), t0), UINT64_MAX);  // no wrap
}

// The line always fits the console: name field plus the 46 columns of numbers.
TEST(ProgressLine, FitsNarrowAndWideConsoles) {
    const std::wstring name = L"dir/a-rather-long-file-name-for-the-progress-line.bin";
    // The widths lie on both sides of the limits. From 48 on, the line takes one column less than
    // the console, until the name field reaches its maximum: 48 gives 47 characters, one for the
    // name and 46 for the numbers, and 80 gives 79.
    for (std::int32_t width : {20, 47, 48, 50, 53, 80, 146, 147, 200, 1000}) {
        auto text = KyvdTransferUtility::progress_text(width, after(1000000), t0, name, 4096, 0, 1024, false, false);
        ASSERT_TRUE(text) << width;
        EXPECT_LT(static_cast<std::int32_t>(text->size()), std::max(width, 47)) << width;
        if (width > 47) {
            const std::int32_t used = std::min(width - 1, KyvdTransferUtility::max_name_field + 46);
            EXPECT_EQ(text->size(), static_cast<std::size_t>(used)) << width;
        }
    }
    // A width of 0 gives no line at all, not an empty one.
    EXPECT_FALSE(KyvdTransferUtility::progress_text(0, t0, t0, name, 1, 0, 0, false, false));
    // Wider than the widest name field: the line still comes, as wide as that field allows.
    auto widest = KyvdTransferUtility::progress_text(2000, after(1000000), t0, name, 4096, 0, 1024, false, false);
    ASSERT_TRUE(widest);
    EXPECT_EQ(widest->size(), static_cast<std::size_t>(KyvdTransferUtility::max_name_field + 46));
    auto wide = KyvdTransferUtility::progress_text(200, after(1000000), t0, name, 4096, 0, 1024, false, false);
    EXPECT_EQ(wide->substr(0, name.size()), name);
    // At width 80 the name field has 80 - 1 - 46 = 33 columns, too few for the 53 characters of
    // the name. It is cut at the front, so the end with the file name stays readable.
    auto narrow = KyvdTransferUtility::progress_text(80, after(1000000), t0, name, 4096, 0, 1024, false, false);
    EXPECT_EQ(narrow->substr(0, 3), L"...");
    EXPECT_NE(narrow->find(L"line.bin"), std::wstring::npos);
}

TEST(ProgressLine, NativeFields) {
    // Width 40 leaves no room for a name, so the expected text is the numbers alone. At 1 byte a
    // second the bytes left are the seconds left: 3600 - 1 = 3599 gives 59:59 and 3601 - 1 = 3600
    // gives 01:00:00. 863999 s still show as 239:59:59, while 864000 s show as 23:59:59. An empty
    // file stands at 0% until its final line says 100%, and a final line shows the time taken in
    // place of the time left.
    struct Case {
        std::int64_t total, current;
        TimeOfDay now;
        bool first, final;
        std::wstring expected;
    } cases[] = {
        {0, 0, after(1000000), false, false, L"  0% 0.00      B 0.00      B/s --:-- ETA     "},
        {0, 0, after(1000000), false, true, L"100% 0.00      B 0.00      B/s 00:01         "},
        {100, 150, after(1000000), false, false, L"150% 150.00    B 150.00    B/s --:-- ETA     "},
        {3599 + 1, 1, after(1000000), false, false, L"  0% 1.00      B 1.00      B/s 59:59 ETA     "},
        {3601, 1, after(1000000), false, false, L"  0% 1.00      B 1.00      B/s 01:00:00 ETA  "},
        {864000, 1, after(1000000), false, false, L"  0% 1.00      B 1.00      B/s 239:59:59 ETA "},
        {864001, 1, after(1000000), false, false, L"  0% 1.00      B 1.00      B/s 23:59:59 ETA  "},
        {1000, 500, after(1000000), true, false, L" 50% 500.00    B 0.00      B/s --:-- ETA     "},
    };
    for (const Case& c : cases) {
        // With value_or a missing line becomes a plain mismatch, and an empty optional is never
        // read.
        EXPECT_EQ(KyvdTransferUtility::progress_text(40, c.now, t0, L"f", c.total, 0, c.current, c.first, c.final)
                      .value_or(L"none"),
                  c.expected);
    }
}

TEST(ProgressLine, DrawsThroughTheConsole) {
    CaptureConsole console(100);
    ProgressFlags flags;
    // The name holds a percent sign and a line feed on purpose: the first must not be taken for a
    // format, the second must not break the line.
    KyvdTransferUtility::print_progress(t0, t0, L"50%off\n", 10, 0, 0, true, false, flags);
    EXPECT_TRUE(flags.printed);
    EXPECT_FALSE(flags.final_printed);
    KyvdTransferUtility::print_progress(after(1000000), t0, L"50%off\n", 10, 0, 5, false, false, flags);
    KyvdTransferUtility::print_progress(after(2000000), t0, L"50%off\n", 10, 0, 10, false, true, flags);
    EXPECT_TRUE(flags.final_printed);
    ASSERT_EQ(console.entries.size(), 3u);
    EXPECT_EQ(console.entries[0].draw, TransferConsole::Draw::first);
    EXPECT_EQ(console.entries[1].draw, TransferConsole::Draw::replace);
    EXPECT_EQ(console.entries[2].draw, TransferConsole::Draw::final);
    EXPECT_EQ(console.entries[2].text.substr(0, 8), L"50%off? ");  // plain text, control character replaced

    // A console of width 0 draws nothing, and the flags then stay unset even for a final line.
    CaptureConsole no_terminal(0);
    ProgressFlags none;
    KyvdTransferUtility::print_progress(t0, t0, L"f", 1, 0, 1, false, true, none);
    EXPECT_TRUE(no_terminal.entries.empty());
    EXPECT_FALSE(none.printed || none.final_printed);
}

TEST(ProgressLine, CompatibleLines) {
    using K = NumberKind;
    EXPECT_EQ(KyvdTransferUtility::compat_progress_text(K::decimal_upper, t0, t0, 1000, 0, 0, true, false),
              L" 0.00             0% 0.00      B/s 0:00:00   ");
    // 1000 bytes in 2 s are 500 a second, so the 9000 bytes left need 18 s.
    EXPECT_EQ(KyvdTransferUtility::compat_progress_text(K::grouped, after(2000000), t0, 10000, 0, 1000, false, false),
              L" 1,000                      10% 500.00    B/s 0:00:18   ");
    // More bytes than the total give a percentage above 100, and no time left can be worked out.
    EXPECT_EQ(KyvdTransferUtility::compat_progress_text(K::grouped, after(2000000), t0, 10, 0, 20, false, false),
              L" 20                        200% 10.00     B/s -:--:--   ");
    // A final line shows the time taken: 3723 s are 1:02:03. Ten bytes over that time round to a
    // rate of 0.00.
    EXPECT_EQ(KyvdTransferUtility::compat_progress_text(K::grouped, after(3723000000), t0, 10, 0, 10, false, true),
              L" 10                        100% 0.00      B/s 1:02:03   ");
    // Without any bytes to count, the percentage comes from the files: 1 of 4 done is 25%. The
    // substring picks out just that column.
    TotalProgress total{.total_bytes = 0, .files = 4, .total_known = true, .files_done = 1};
    EXPECT_EQ(KyvdTransferUtility::compat_total_progress_text(K::grouped, after(1000000), t0, total, false, false)
                  .substr(27, 4),
              L" 25%");
    // Now there are neither bytes nor files to divide by, so dashes take the place of a number.
    total.files = 0;
    EXPECT_EQ(KyvdTransferUtility::compat_total_progress_text(K::grouped, after(1000000), t0, total, false, false)
                  .substr(27, 4),
              L" --%");
    // Percentage and rate use different counts. 1500 of 3000 bytes reached make 50%, but the rate
    // counts just the 500 that were transferred in one second. The 1500 bytes still to go then
    // take 3 s.
    TotalProgress known{.total_bytes = 3000,
                        .not_transferred = 1000,
                        .files = 2,
                        .total_known = true,
                        .reached = 1500,
                        .transferred = 500};
    EXPECT_EQ(KyvdTransferUtility::compat_total_progress_text(K::grouped, after(1000000), t0, known, false, false),
              L" 1,500                      50% 500.00    B/s 0:00:03   ");
    // While the total is not known, the percentage and the time left turn into dashes; the byte
    // count and the rate do not need it.
    known.total_known = false;
    EXPECT_EQ(KyvdTransferUtility::compat_total_progress_text(K::grouped, after(1000000), t0, known, false, false),
              L" 1,500                      --% 500.00    B/s -:--:--   ");
}

TEST(ProgressLine, CompatibleLinesGoThroughTheCompatibleLogger) {
    using Logger = log::KyvdTransferVarskCompatibleLogger;
    CaptureConsole console;
    Logger::create({.info_mask = Logger::parse_info_flag(0, L"progress")});
    ProgressFlags flags;
    KyvdTransferUtility::print_compat_progress(NumberKind::grouped, t0, t0, 10, 0, 0, true, false, flags);
    KyvdTransferUtility::print_compat_progress(NumberKind::grouped, after(1000), t0, 10, 0, 10, false, true, flags);
    KyvdTransferUtility::print_compat_total_progress(NumberKind::grouped, t0, t0, {}, true, false, flags);
    // Taken down before the ASSERT below, which could leave the test early with the logger still
    // in place.
    Logger::destroy();
    EXPECT_TRUE(flags.final_printed);
    ASSERT_EQ(console.entries.size(), 2u);  // the whole-transfer line needs progress2
    EXPECT_EQ(console.entries[0].draw, TransferConsole::Draw::first);
    EXPECT_EQ(console.entries[1].draw, TransferConsole::Draw::final);
}

}  // namespace
}  // namespace kyv::driver::transfer
