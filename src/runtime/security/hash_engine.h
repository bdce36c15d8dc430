// The engine behind every IvraHashTransformation; private to the security library.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/bytes.h"

namespace ivra::detail {

class HashEngine {
  public:
    virtual ~HashEngine() = default;
    virtual std::size_t length() const = 0;
    virtual void reset() = 0;
    virtual void update(ByteView data) = 0;
    // Writes length() bytes, most significant first; the caller resets afterwards.
    virtual void final(std::uint8_t* out) = 0;
};

}  // namespace ivra::detail
