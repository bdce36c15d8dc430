/*
 * Answers questions about the machine, the process and the clock, and sets the thread name and the
 * locale. Failures come back as an empty value or 0 instead of an exception.
 */
#include "platform/host.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>

#include "platform/fault.h"

namespace ivra::platform {

std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // The size passed leaves out the last byte, which stays zero, so the name is terminated even
    // if it was cut.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::optional<KernelName> kernel_name() {
    utsname names{};
    if (::uname(&names) != 0) return std::nullopt;
    return KernelName{.name = names.sysname, .release = names.release};
}

long online_processors() noexcept {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when the count is unknown; callers see 0 for that.
    return count < 0 ? 0 : count;
}

std::uint32_t process_id() noexcept {
    return static_cast<std::uint32_t>(::getpid());
}

std::uint32_t thread_id() noexcept {
    return static_cast<std::uint32_t>(::gettid());
}

void set_thread_name(std::string_view utf8_name) noexcept {
    constexpr std::size_t kept = 15;
    // Linux allows 16 bytes with the terminator and refuses longer names. Fourteen ASCII letters
    // and a two-byte character make 16 bytes: the cut at 15 falls inside the character, so it
    // moves back to 14.
    std::size_t length = utf8_name.size() < kept ? utf8_name.size() : kept;
    if (length < utf8_name.size()) {
        // Back up to the start of a character so that the kept bytes stay UTF-8.
        while (length > 0 && (static_cast<unsigned char>(utf8_name[length]) & 0xC0) == 0x80) --length;
    }
    char name[kept + 1] = {};
    utf8_name.copy(name, length);
    ::pthread_setname_np(::pthread_self(), name);
}

std::optional<WallTime> wall_now() noexcept {
    if (const int e = take_fault(Call::clock)) {
        // Sets errno as a failed gettimeofday would, so callers find the reason in the same place.
        errno = e;
        return std::nullopt;
    }
    timeval now{};
    if (::gettimeofday(&now, nullptr) != 0) return std::nullopt;
    return WallTime{now.tv_sec, static_cast<std::int32_t>(now.tv_usec)};
}

std::optional<std::tm> local_time(std::int64_t seconds) noexcept {
    std::tm broken{};
    auto t = static_cast<std::time_t>(seconds);
    if (::localtime_r(&t, &broken) == nullptr) return std::nullopt;
    return broken;
}

void use_environment_locale() noexcept {
    // NOLINTBEGIN(concurrency-mt-unsafe): called once at start, before other threads run
    std::setlocale(LC_ALL, "");
    // Must follow the LC_ALL call, which would overwrite it; it keeps "." as the decimal point in
    // C number formatting and parsing.
    std::setlocale(LC_NUMERIC, "C");
    // NOLINTEND(concurrency-mt-unsafe)
}

}  // namespace ivra::platform
