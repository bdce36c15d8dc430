#include "runtime/bytes.h"

#include <cstring>

namespace ivra {

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace ivra
