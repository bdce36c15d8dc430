/*
 * Creates, publishes and tears down the one KyvSystem, and gives static access to the managers it
 * owns. create_instance finishes the object under singleton_mutex before it publishes the pointer;
 * instance reads that pointer without the lock, and the manager getters go through instance.
 * release_instance withdraws the pointer and deletes the object, so references handed out earlier
 * must be out of use by then. The charset and allocation functions need no singleton.
 */
#include "base/system.h"

#include <atomic>
#include <cerrno>
#include <new>

#include "base/bandwidth_manager.h"
#include "platform/host.h"
#include "runtime/charset.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {

namespace {

std::mutex singleton_mutex;  // the library's start-up and release
std::unique_ptr<KyvSystem> singleton;
// The release store pairs with the acquire load in instance: a thread that sees the pointer also
// sees the initialised object behind it.
std::atomic<KyvSystem*> published{nullptr};
// Kept outside the singleton because initialize reads it: a switch installed after create_instance
// is not called by that start-up.
std::atomic<KyvSystem::VerboseSwitch> udp_verbose_switch{nullptr};

}  // namespace

// Counts 0, 1, 2 and so on in call order, with no regard to how many processors exist; after 65535
// it wraps to 0. A subclass must override is_enabled to get past the first test.
std::uint16_t KyvuProcessorAffinityManager::next_core() {
    if (!is_enabled()) throw ivra::IvraIllegalStateException(std::wstring(class_name));
    std::lock_guard lock(mutex_);
    return next_++;
}

// Frees nothing: it only sets the flag that is_closing reports and clears the limit.
void KyvMemoryManager::release_all() {
    std::lock_guard lock(mutex_);
    closing_ = true;
    limit_ = -1;
}

bool KyvMemoryManager::is_closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

void KyvSystem::create_instance(bool verbose) {
    std::lock_guard lock(singleton_mutex);
    if (singleton) return;
    // A local owner until initialize returns: if that throws, the unfinished object is destroyed,
    // nothing is published and a later call can try again.
    auto system = std::make_unique<KyvSystem>();
    system->initialize(verbose, {});
    singleton = std::move(system);
    published.store(singleton.get(), std::memory_order_release);
}

void KyvSystem::release_instance() {
    std::lock_guard lock(singleton_mutex);
    if (!singleton) return;
    // The pointer is still published during these steps, so instance keeps working for them. They
    // run under singleton_mutex, which is not recursive, so nothing called here may call
    // create_instance or release_instance.
    if (singleton->memory_manager_) singleton->memory_manager_->release_all();
    if (singleton->affinity_manager_) singleton->affinity_manager_->release();
    KyvtBandwidthManager::close_instance(KyvtBandwidthManager::outbound);
    KyvtBandwidthManager::close_instance(KyvtBandwidthManager::inbound);
    singleton->statistics_.send = {};
    singleton->statistics_.receive = {};
    // Must come before the delete: a later call to instance then throws instead of returning a
    // destroyed object.
    published.store(nullptr, std::memory_order_release);
    singleton.reset();
}

KyvSystem& KyvSystem::instance() {
    KyvSystem* system = published.load(std::memory_order_acquire);
    if (!system) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"System is not initialized yet.");
    return *system;
}

void KyvSystem::set_udp_verbose_switch(VerboseSwitch on_off) noexcept {
    udp_verbose_switch.store(on_off);
}

void KyvSystem::initialize(bool verbose, std::wstring_view text) {
    ivra::platform::use_environment_locale();
    if (verbose) {
        if (VerboseSwitch on_off = udp_verbose_switch.load()) on_off(true);
        ivra::log_info(class_name, L"Verbose log for Zulk is on.");
    }
    statistics_ = {};
    // Without a clock reading both start fields stay 0 and the start-up goes on.
    if (auto now = ivra::platform::wall_now()) {
        statistics_.start_seconds = now->seconds;
        statistics_.start_microseconds = now->microseconds;
    } else {
        ivra::log_info(L"_kyv::_rt::KyvSystemStatistics", L"Initializing a data and time on a statistics (err=%d).",
                       errno);
    }
    KyvtBandwidthManager::reset_instance(KyvtBandwidthManager::inbound);
    KyvtBandwidthManager::reset_instance(KyvtBandwidthManager::outbound);
    memory_manager_ = std::make_unique<KyvMemoryManager>();
    protocol_version_manager_ = KyvpProtocolVersionClientManager::create();
    affinity_manager_ = std::make_unique<KyvuProcessorAffinityManager>();
    text_ = std::wstring(text);
}

// set_charset refuses wide names, so a wide one found here was set by other means. That is a wrong
// state, not a wrong argument, hence the different exception type.
std::wstring KyvSystem::get_charset() {
    std::wstring name = ivra::string::host_encoding();
    for (std::wstring_view wide : {L"UTF16", L"UTF-16", L"UTF32", L"UTF-32"}) {
        if (ivra::text::iequals_ascii(name, wide)) throw ivra::IvraIllegalStateException(std::wstring(class_name));
    }
    return name;
}

void KyvSystem::set_charset(std::wstring_view name) {
    for (std::wstring_view wide : {L"UTF16", L"UTF-16", L"UTF32", L"UTF-32"}) {
        if (ivra::text::iequals_ascii(name, wide)) {
            throw ivra::IvraIllegalArgumentException(
                std::wstring(class_name), L"A wide encoding cannot be the host encoding: " + std::wstring(name) + L".");
        }
    }
    // Rewrites only the spelling without a hyphen, in any case: utf8 becomes UTF-8, while other
    // names are passed on as given.
    ivra::string::set_host_encoding(ivra::text::iequals_ascii(name, L"UTF8") ? std::wstring_view(L"UTF-8") : name);
}

KyvpProtocolVersionManager& KyvSystem::get_protocol_version_manager() {
    KyvSystem& system = instance();
    if (!system.protocol_version_manager_) throw ivra::IvraIllegalStateException(std::wstring(class_name));
    return *system.protocol_version_manager_;
}

KyvuProcessorAffinityManager& KyvSystem::get_processor_affinity_manager() {
    KyvSystem& system = instance();
    if (!system.affinity_manager_) throw ivra::IvraIllegalStateException(std::wstring(class_name));
    return *system.affinity_manager_;
}

KyvMemoryManager& KyvSystem::get_memory_manager() {
    KyvSystem& system = instance();
    if (!system.memory_manager_) throw ivra::IvraIllegalStateException(std::wstring(class_name));
    return *system.memory_manager_;
}

const KyvSystemStatistics& KyvSystem::get_statistics() {
    return instance().statistics_;
}

void* KyvSystem::allocate(std::size_t size, bool* granted) {
    if (granted == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    try {
        // On failure the exception is the only report, and the caller's flag keeps its earlier
        // value. A size of 0 still yields a non-null block, which must go back through deallocate.
        void* block = ::operator new(size);
        *granted = true;
        return block;
    } catch (const std::bad_alloc& e) {
        throw ivra::IvraStdException(std::wstring(class_name), e);
    }
}

void KyvSystem::deallocate(void* block) noexcept {
    ::operator delete(block);
}

}  // namespace kyv
