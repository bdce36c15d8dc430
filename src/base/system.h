// The process-wide runtime object of the product library: created once by the library start-up and deleted by its
// release. It owns the protocol version manager, the memory manager and the processor affinity manager, resets the
// bandwidth managers, and keeps the host encoding through which text meets the system.
//
// Budgets and counters shared between server processes hang on a server-mode flag that these programs never set:
// the operations gated by it return at once or answer false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/protocol_version.h"

namespace kyv {

class KyvuProcessorAffinityManager {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::util::KyvuProcessorAffinityManager";
    virtual ~KyvuProcessorAffinityManager() = default;
    virtual void release() {}
    // Threads are never pinned in these programs.
    virtual bool is_enabled() const { return false; }
    // Not enabled: IvraIllegalStateException.
    virtual std::uint16_t next_core();

  private:
    std::mutex mutex_;
    std::uint16_t next_ = 0;
};

// A memory budget shared between server processes; here it hands out nothing and tracks nothing.
class KyvMemoryManager {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::_rt::KyvMemoryManager";
    virtual ~KyvMemoryManager() = default;
    // At shut-down: no further reservations.
    virtual void release_all();
    bool is_closing() const;

  private:
    mutable std::mutex mutex_;
    bool closing_ = false;
    std::int64_t limit_ = -1;  // no limit
};

// The process's transport byte totals, counted only in server mode.
struct KyvSystemStatistics {
    struct Block {
        std::uint32_t reference_count = 0;
        std::uint64_t bytes = 0;
        std::uint64_t payload_bytes = 0;
    };
    std::int64_t start_seconds = 0;
    std::int32_t start_microseconds = 0;
    Block send;
    Block receive;
};

class KyvSystem {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::_rt::KyvSystem";

    // The library start-up: creates and initialises the singleton; nothing when one exists.
    static void create_instance(bool verbose);
    // The library release: releases the memory and affinity managers, closes bandwidth manager 0 then 1, clears
    // the statistics and deletes the singleton.
    static void release_instance();
    // No singleton: IvraIllegalStateException "System is not initialized yet.".
    static KyvSystem& instance();

    // The verbose log of the UDP protocol library lives above this layer; the layer that links it installs the
    // switch that initialisation turns on.
    using VerboseSwitch = void (*)(bool on);
    static void set_udp_verbose_switch(VerboseSwitch on_off) noexcept;

    void initialize(bool verbose, std::wstring_view text);

    // The host encoding; "UTF8" is stored as "UTF-8". A wide encoding (UTF16, UTF-16, UTF32, UTF-32, any case):
    // IvraIllegalArgumentException, and the name before stays.
    static std::wstring get_charset();
    static void set_charset(std::wstring_view name);

    static KyvpProtocolVersionManager& get_protocol_version_manager();
    static KyvuProcessorAffinityManager& get_processor_affinity_manager();
    static KyvMemoryManager& get_memory_manager();
    static const KyvSystemStatistics& get_statistics();

    // Blocks from the run-time heap; a null `granted`: IvraNullPointerException.
    static void* allocate(std::size_t size, bool* granted);
    static void deallocate(void* block) noexcept;

    static void add_tx_bytes(std::uint64_t) noexcept {}
    static void add_rx_bytes(std::uint64_t) noexcept {}
    static void add_tx_message_bytes(std::uint64_t) noexcept {}
    static void add_rx_message_bytes(std::uint64_t) noexcept {}
    static bool is_parent_process() noexcept { return false; }
    static bool is_proc_sep() noexcept { return false; }
    static bool is_privilege_separated() noexcept { return false; }
    static bool is_per_thread_statistics() noexcept { return false; }
    // A listener keeps its own output handler: no process-wide one is offered.
    static void* get_output_handler() noexcept { return nullptr; }

    const std::wstring& text() const noexcept { return text_; }

  private:
    std::wstring text_;
    std::unique_ptr<KyvMemoryManager> memory_manager_;
    std::unique_ptr<KyvpProtocolVersionManager> protocol_version_manager_;
    std::unique_ptr<KyvuProcessorAffinityManager> affinity_manager_;
    KyvSystemStatistics statistics_;
};

}  // namespace kyv
