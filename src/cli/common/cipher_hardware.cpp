#include "cli/common/cipher_hardware.h"

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace kyv {

CipherHardware detect_cipher_hardware() noexcept {
    CipherHardware hw;
#if defined(__x86_64__) || defined(__i386__)
    hw.x86 = true;
    hw.aes_ni = __builtin_cpu_supports("aes");
#elif defined(__aarch64__)
    hw.arm = true;
    const unsigned long caps = getauxval(AT_HWCAP);
    hw.arm_aes = (caps & HWCAP_AES) != 0;
    hw.arm_sha2 = (caps & HWCAP_SHA2) != 0;
    hw.arm_sha3 = (caps & HWCAP_SHA3) != 0;
    hw.arm_sha512 = (caps & HWCAP_SHA512) != 0;
#endif
    return hw;
}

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
