/*
 * Fills a buffer from OpenSSL's generator in runs of at most INT_MAX bytes, since RAND_bytes takes
 * an int length, and throws when a run fails; an empty buffer needs no call.
 */
#include "runtime/security/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "runtime/exception.h"

namespace ivra {

void random_bytes(MutableByteView out) {
    while (!out.empty()) {
        std::size_t n = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
            throw IvraStdException(L"ivra::security::IvraSecureRandom", L"The random generator failed.",
                                   static_cast<int>(ERR_get_error() & INT_MAX));
        }
        out = out.subspan(n);
    }
}

}  // namespace ivra
