// Environment modifiers: requests to change environment variables of the server-side process of a session. The
// set goes from empty to filling (init) to fixed (fix) and never back; every operation holds its mutex.
// Also the privilege-separation umask record, which the client role only holds empty.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>

namespace kyv::proto {

struct EnvironmentVariableModifier {
    std::uint8_t command = 0;
    bool overwrite = false;
    std::wstring name;
    std::wstring value;
    std::uint16_t error_code = 0;
    bool operator==(const EnvironmentVariableModifier&) const = default;
};

class EnvironmentVariableModifierSet {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::KyvpEnvironmentVariableModifierSet";

    // Each raises IvraIllegalStateException in the wrong state and leaves the set unchanged.
    void init();
    void add(EnvironmentVariableModifier modifier);
    void fix();
    void rewind();
    bool has_next() const;
    EnvironmentVariableModifier next();

    bool initialised() const;
    bool fixed() const;
    // On the wire the response flag becomes bit 0x80 of every record of the set.
    bool response_flag() const;

  private:
    void require_initialised() const;

    mutable std::mutex mutex_;
    bool initialised_ = false;  // guarded by mutex_, like everything below
    bool fixed_ = false;
    bool response_ = false;
    std::list<EnvironmentVariableModifier> modifiers_;
    std::list<EnvironmentVariableModifier>::iterator cursor_ = modifiers_.end();
};

struct PrivilegeSeparationUmask {
    bool umask_set = false;
    std::uint16_t umask = 0;
    bool file_mode_set = false;
    std::uint16_t file_mode = 0;
    bool directory_mode_set = false;
    std::uint16_t directory_mode = 0;

    // "ps_umask[0:0000, f=0:0000, d=0:0000]"
    std::wstring to_string() const;
};

}  // namespace kyv::proto
