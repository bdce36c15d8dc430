// Reads arbitrary bytes as an identity file and as a CA file: every item is classified, loaded as a key (with a
// pass phrase, so that encrypted forms are decrypted) or converted to a certificate or CRL. Each must load or
// raise one of the library's exceptions.
#include <cstddef>
#include <cstdint>

#include "auth/key_file.h"
#include "fuzz/input_file.h"
#include "runtime/exception.h"
#include "runtime/security/certificate.h"
#include "runtime/security/key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::security;
    const std::wstring path = kyv::fuzz::input_file(data, size, "key");
    {
        KyvsKeyFile keys(path, ivra::SecretText(L"kyv"));
        for (int n = 0; n < 64 && keys.has_next(); ++n) {
            try {
                if (keys.verify_next_key_loadable())
                    keys.create_next_key();
                else if (auto item = keys.take_next()) {
                    is_private_key_item(*item);
                    is_encrypted_private_key_item(*item);
                }
            } catch (const ivra::IvraException&) {
            }
        }
    }
    KyvsX509File certificates(path);
    for (int n = 0; n < 64 && certificates.has_next(); ++n) {
        try {
            if (certificates.next_is_certificate())
                certificates.next_certificate();
            else if (certificates.next_is_crl())
                certificates.next_crl();
            else
                certificates.take_next();
        } catch (const ivra::IvraException&) {
            certificates.take_next();
        }
    }
    return 0;
}
