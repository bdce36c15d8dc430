/*
 * Copies the runtime's processor feature flags into the structure that the reports use, and names
 * the architecture of the build.
 */
#include "cli/common/cipher_hardware.h"

#include "runtime/security/cipher.h"

namespace kyv {

CipherHardware detect_cipher_hardware() noexcept {
    const auto flags = ivra::IvraStreamTransformationHardwareAvailability::create();
    return {.x86 = flags.x86,
            .arm = flags.arm,
            .aes_ni = flags.aes,
            .arm_aes = flags.arm_aes,
            .arm_sha2 = flags.arm_sha2,
            .arm_sha3 = flags.arm_sha3,
            .arm_sha512 = flags.arm_sha512};
}

// Chosen when compiling, so it describes the program and not the machine: a 32-bit x86 build
// reports "x86" on a 64-bit processor too.
const wchar_t* build_architecture() noexcept {
#if defined(__x86_64__)
    return L"x86_64";
#elif defined(__aarch64__)
    return L"aarch64";
#elif defined(__i386__)
    return L"x86";
#else
    return L"unknown";
#endif
}

}  // namespace kyv
