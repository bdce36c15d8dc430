// Keys and folders for the login and host-trust tests: fresh RSA keys from the library, one folder per test.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "runtime/security/key.h"

namespace kyv::test {

inline std::filesystem::path fresh_directory(const std::string& name) {
    static std::atomic<int> serial{0};
    auto dir = std::filesystem::temp_directory_path() /
               ("kyv-auth-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// The same (bits, index) gives the same key within one test process.
inline std::unique_ptr<ivra::IvraPrivateKey> rsa_private(unsigned bits, int index) {
    static std::map<std::pair<unsigned, int>, EVP_PKEY*> keys;
    EVP_PKEY*& key = keys[{bits, index}];
    if (!key) key = EVP_RSA_gen(bits);
    EVP_PKEY_up_ref(key);  // adopt takes over one reference; the cache keeps its own
    return ivra::IvraPrivateKey::adopt(key);
}

inline std::unique_ptr<ivra::IvraPublicKey> rsa_public(unsigned bits, int index) {
    return rsa_private(bits, index)->public_key();
}

}  // namespace kyv::test
