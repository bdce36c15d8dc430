// Fault injection: a test makes the next calls of one platform function fail with a chosen errno value, so that
// the error paths above the platform layer run against real files. Armed faults are process-wide.
#pragma once

#include <cstdint>

namespace ivra::platform {

enum class Call : std::uint8_t {
    open,
    read,
    write,
    seek,
    truncate,
    sync,
    close,
    stat,
    lstat,
    mkdir,
    rmdir,
    unlink,
    rename,
    symlink,
    readlink,
    link,
    mknod,
    chmod,
    chown,
    utimens,
    realpath,
    opendir,
    lock,
    sigaction,
    allocate,  // a large buffer of a received message: fails as if memory were short
    clock,     // the wall clock (gettimeofday)
    // What a decryption filter's checkpoint reads: the receive counter, or its own copy of the incoming sequence
    // number, seen moved on by one as if another thread had changed it for that moment.
    receive_counter,
    incoming_sequence,
    count_
};

// Makes the next `times` calls of `call` fail with `error` without reaching the system, once `skip` calls have
// passed untouched.
void inject_fault(Call call, int error, int times = 1, int skip = 0) noexcept;
void clear_faults() noexcept;

// The error that an armed fault gives this call of `call` (counting it), or 0. Used by the platform functions.
int take_fault(Call call) noexcept;

// Arms a fault for the life of a scope and clears every fault when it ends.
class ScopedFault {
  public:
    ScopedFault(Call call, int error, int times = 1, int skip = 0) noexcept { inject_fault(call, error, times, skip); }
    ScopedFault(const ScopedFault&) = delete;
    ScopedFault& operator=(const ScopedFault&) = delete;
    ~ScopedFault() { clear_faults(); }
};

}  // namespace ivra::platform
