// What the driver layer needs of the negotiated session. The session layer implements it; the driver's manager and
// properties read it while the driver is set up.
#pragma once

#include <cstdint>
#include <string>

#include "base/reason.h"

namespace kyv {

class KyvFile;

class KyvdSessionDriver {
  public:
    virtual ~KyvdSessionDriver() = default;

    virtual std::uint8_t get_proto_ver() const = 0;
    virtual bool is_server() const = 0;
    virtual std::wstring get_user() const = 0;
    virtual std::wstring get_home_dir() const = 0;
    virtual std::wstring get_current_dir() const = 0;

    // Texts for the set-up log line; the client side leaves them as they are.
    struct SetupTexts {
        std::wstring label;
        std::wstring local_spec;
        std::wstring foreign_spec;
        std::wstring user;
    };
    virtual void get_setup_texts(SetupTexts& texts) const = 0;

    // The session's buffer size in bytes; block sizes never exceed it.
    virtual std::uint64_t get_buffer_size() const = 0;
    virtual bool is_interaction_available() const = 0;
    virtual bool get_session_flag_a() const = 0;
    virtual bool get_session_flag_b() const = 0;
    // Two handles passed through to the driver when the session offers them.
    virtual bool offers_session_handles() const = 0;
    virtual void prepare_session_handles() = 0;
    virtual void* get_session_handle_a() const = 0;
    virtual void* get_session_handle_b() const = 0;

    // Document-root checks; a refusal sets `reason` (two paths) or gives false.
    virtual bool check_paths(const std::wstring& first, const std::wstring& second, Reason& reason, bool flag) = 0;
    virtual bool check_path(const KyvFile& file, int access_kind, const std::wstring& path, bool flag) = 0;
};

// Receives the module-control requests that a manager sends to its peer. The session adapter implements it and
// answers false when its request queue is over its limit.
class KyvdModuleControlHandler {
  public:
    virtual ~KyvdModuleControlHandler() = default;
    virtual bool send_module_control(std::uint8_t code) = 0;
};

}  // namespace kyv
