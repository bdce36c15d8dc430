// A session driver and a manager that record what the driver framework asks of them.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "driver/manager.h"
#include "driver/module_state.h"
#include "driver/session_driver.h"

namespace kyv_test {

// What a module told the session's unit-size optimizer: a range ('R': type, min, max) or a size in use ('U': type,
// size, 0).
struct UnitSizeNote {
    char what = 0;
    std::uint8_t type = 0;
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    bool operator==(const UnitSizeNote&) const = default;
};

struct FakeSessionDriver : kyv::KyvdSessionDriver {
    std::uint8_t proto_ver = 25;  // 3.1
    bool server = false;
    std::uint64_t buffer_size = 64 * 1024 * 1024;
    bool interaction = true;

    std::uint8_t get_proto_ver() const override { return proto_ver; }
    bool is_server() const override { return server; }
    std::wstring get_user() const override { return L"alice"; }
    std::wstring get_home_dir() const override { return L"/home/alice"; }
    std::wstring get_current_dir() const override { return L"/work"; }
    void get_setup_texts(SetupTexts& texts) const override { texts.label = L"label"; }
    std::uint64_t get_buffer_size() const override { return buffer_size; }
    bool is_interaction_available() const override { return interaction; }
    bool get_session_flag_a() const override { return true; }
    bool get_session_flag_b() const override { return false; }
    bool offers_session_handles() const override { return false; }
    void prepare_session_handles() override {}
    void* get_session_handle_a() const override { return nullptr; }
    void* get_session_handle_b() const override { return nullptr; }
    bool check_paths(const std::wstring&, const std::wstring&, kyv::Reason&, bool) override { return true; }
    bool check_path(const kyv::KyvFile&, int, const std::wstring& path, bool) override {
        checked_paths.push_back(path);
        return true;
    }
    std::vector<std::wstring> checked_paths;
};

struct FakeManager : kyv::KyvdManager {
    bool abort_answer = true;
    std::atomic<int> aborts{0};
    std::atomic<int> failures{0};
    std::atomic<int> peer_aborts{0};

    void notify_begin() override {}
    void notify_completed() override {}
    void notify_failed(std::uint16_t) override { ++failures; }
    void on_module_finished(std::uint32_t, std::uint16_t, const kyv::KyvdModuleState&) override {}
    std::uint64_t get_initial_header_block_size() const override { return 0; }
    std::uint64_t get_max_header_block_size() const override { return 0; }
    bool is_interaction_available() const override { return false; }
    bool get_session_flag_a() const override { return false; }
    bool get_session_flag_b() const override { return false; }
    using kyv::KyvdManager::setup;

  protected:
    bool perform_abort(std::uint16_t) override {
        ++aborts;
        return abort_answer;
    }
    void on_peer_abort() override { ++peer_aborts; }
    void on_session_failure() override {}
};

}  // namespace kyv_test
