// The processor's cipher instructions, as the reports show them.
#pragma once

namespace kyv {

struct CipherHardware {
    bool x86 = false;
    bool arm = false;
    bool aes_ni = false;
    bool arm_aes = false;
    bool arm_sha2 = false;
    bool arm_sha3 = false;
    bool arm_sha512 = false;
};

CipherHardware detect_cipher_hardware() noexcept;
// "x86_64", "aarch64" or the build's architecture name.
const wchar_t* build_architecture() noexcept;

}  // namespace kyv
