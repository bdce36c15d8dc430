/*
 * Checks the process-wide system object that owns the version, affinity and memory managers. Its
 * accessors throw until create_instance has run and again after release_instance, and the object
 * can then be created anew. Start-up also sets the locale, and the host charset is kept as static
 * state. Since all of this is shared by the process, the tests put back what they change.
 */
#include "base/system.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/bandwidth_manager.h"
#include "base/exception.h"
#include "runtime/charset.h"
#include "runtime/exception.h"

namespace kyv {
namespace {

// At namespace scope so that the lambda below can set it without a capture.
bool verbose_switched = false;

// Expects that no instance exists yet, so a test that creates one must also release it.
TEST(System, AccessorsBeforeAndAfterTheStartUp) {
    try {
        KyvSystem::get_protocol_version_manager();
        ADD_FAILURE();
    } catch (const ivra::IvraIllegalStateException& e) {
        EXPECT_EQ(e.message(), L"System is not initialized yet.");
    }
    KyvSystem::add_tx_bytes(10);
    EXPECT_FALSE(KyvSystem::is_proc_sep());
    EXPECT_THROW(KyvSystem::allocate(8, nullptr), ivra::IvraNullPointerException);

    // The switch has to be registered before the start-up, which passes its argument on to it.
    KyvSystem::set_udp_verbose_switch([](bool on) { verbose_switched = on; });
    KyvSystem::create_instance(true);
    EXPECT_TRUE(verbose_switched);
    KyvpProtocolVersionManager* manager = &KyvSystem::get_protocol_version_manager();
    EXPECT_EQ(manager->negotiate(protocol_version), 0x1919);
    EXPECT_THROW(manager->validate(0x1A), KyvpIncompatibleProtocolVersionException);
    KyvSystem::create_instance(false);  // a second start-up changes nothing
    EXPECT_EQ(&KyvSystem::get_protocol_version_manager(), manager);
    EXPECT_FALSE(KyvSystem::get_processor_affinity_manager().is_enabled());
    // With affinity disabled there is no core to hand out, so asking for one is an error.
    EXPECT_THROW(KyvSystem::get_processor_affinity_manager().next_core(), ivra::IvraIllegalStateException);
    // As the start-up leaves them, the bandwidth managers grant nothing.
    EXPECT_EQ(KyvtBandwidthManager::instance(KyvtBandwidthManager::outbound).acquire(100), 0);
    bool granted = false;
    void* block = KyvSystem::allocate(64, &granted);
    EXPECT_TRUE(granted);
    KyvSystem::deallocate(block);

    KyvSystem::release_instance();
    EXPECT_THROW(KyvSystem::instance(), ivra::IvraIllegalStateException);
    // A release is not final: the next start-up provides the managers again.
    KyvSystem::create_instance(false);
    EXPECT_NO_THROW(KyvSystem::get_memory_manager());
    KyvSystem::release_instance();
}

// The start-up takes the user's locale from the environment, all but the numeric part, in which numbers keep their
// "C" form.
TEST(System, TheStartUpTakesTheLocaleOfTheEnvironmentButItsNumbers) {
    ::setenv("LC_ALL", "C.UTF-8", 1);
    KyvSystem::create_instance(false);
    // Copied into a string because a later setlocale call may overwrite the text it returned.
    const std::string ctype = std::setlocale(LC_CTYPE, nullptr);
    const std::string numeric = std::setlocale(LC_NUMERIC, nullptr);
    char number[16];
    std::snprintf(number, sizeof number, "%.1f", 2.5);
    KyvSystem::release_instance();
    // The locale outlives the instance, so it is reset for later tests.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LC_ALL");
    // The C library may report the locale under either spelling.
    EXPECT_TRUE(ctype == "C.UTF-8" || ctype == "C.utf8") << ctype;
    EXPECT_EQ(numeric, "C");
    EXPECT_STREQ(number, "2.5");
}

TEST(System, HostEncoding) {
    KyvSystem::set_charset(L"utf8");
    EXPECT_EQ(KyvSystem::get_charset(), L"UTF-8");
    KyvSystem::set_charset(L"CP932");
    EXPECT_EQ(KyvSystem::get_charset(), L"CP932");
    // UTF-16 and UTF-32 are refused as host encodings in any of these spellings, and a refusal
    // keeps the earlier charset.
    EXPECT_THROW(KyvSystem::set_charset(L"utf-16"), ivra::IvraIllegalArgumentException);
    EXPECT_THROW(KyvSystem::set_charset(L"Utf32"), ivra::IvraIllegalArgumentException);
    EXPECT_EQ(KyvSystem::get_charset(), L"CP932");
    KyvSystem::set_charset(L"UTF-8");
}

}  // namespace
}  // namespace kyv
