/*
 * Measures throughput by repeating one operation until the configured time has passed or, for most
 * kinds, a byte cap is reached, then dividing the volume by the elapsed wall time. Stopwatch holds
 * the start and the duration, and guarded turns a library or clock failure into a rate of 0, so
 * that one failed measurement does not stop the others. The parallel cipher runs put the same loop
 * on several threads and add up their rates. The disk measurements share a scratch file in the
 * working directory: the write creates it and the read needs it afterwards, so the write has to
 * come first.
 */
#include "cli/common/benchmark_measurements.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "cli/common/benchmark_crypto.h"
#include "platform/file.h"
#include "platform/host.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/thread.h"

namespace kyv::KyvCLIUtility {
namespace {

constexpr wchar_t owner[] = L"_kyv::_cli::_common::KyvCLIUtility";
// Byte caps that end a loop before its time on a fast machine: 8 GiB for ciphers and MACs, 32 GiB
// for XXH3 and 64 GiB for parity.
constexpr std::uint64_t cipher_cap = 8589934592;
constexpr std::uint64_t mac_cap = 8589934592;
constexpr std::uint64_t xxh3_cap = 34359738368;
constexpr std::uint64_t parity_cap = 68719476736;
// The bytes handled per step by the MAC, XXH3 and parity loops; at 65536 bytes the MAC cap is
// reached after 131072 steps.
constexpr std::size_t mac_step = 65536;
// A fixed key and nonce: the benchmark measures the speed of VMAC, it protects nothing.
constexpr char vmac_key[] = "kyv-host-benchmark-vmac-key-0001";
constexpr std::uint8_t vmac_nonce[16] = {0x6b, 0x79, 0x76, 0x2d, 0x62, 0x65, 0x6e, 0x63,
                                         0x68, 0x2d, 0x6e, 0x6f, 0x6e, 0x63, 0x65, 0x00};

// Thrown when the wall clock cannot be read. It carries no text, and guarded catches it without
// printing or logging anything.
struct TimingFailed {};

ivra::platform::WallTime now_or_fail() {
    const auto now = ivra::platform::wall_now();
    if (!now) throw TimingFailed{};
    return *now;
}

// The microsecond parts may differ by a negative amount and the sum still holds: from 5 s 900000
// to 7 s 100000 gives 2000000 - 800000 = 1200000.
std::int64_t micros_between(const ivra::platform::WallTime& a, const ivra::platform::WallTime& b) {
    return (b.seconds - a.seconds) * 1000000 + (b.microseconds - a.microseconds);
}

// The measuring clock: a start, a deadline after the configured duration, and the rate of what was done.
class Stopwatch {
  public:
    explicit Stopwatch(const BenchmarkTiming& timing) : start_(now_or_fail()), duration_(timing.duration.count()) {}
    bool passed() const { return micros_between(start_, now_or_fail()) > duration_; }
    // Gives bits per second: the factor 8000 is 8 bits times 1000 milliseconds. For example,
    // 1250000 bytes in 10 ms give 1250000 * 8000 / 10 = 1000000000. The elapsed time is cut to
    // whole milliseconds, and anything below one millisecond, including a clock that was set back,
    // gives 0 instead of a division by zero.
    std::uint64_t rate(std::uint64_t bytes) const {
        const std::int64_t elapsed = micros_between(start_, now_or_fail());
        if (elapsed < 1000) return 0;
        return bytes * 8000 / static_cast<std::uint64_t>(elapsed / 1000);
    }

  private:
    ivra::platform::WallTime start_;
    std::int64_t duration_;
};

void say_error(std::wstring_view text) {
    std::fputs((ivra::text::to_utf8(text) + "\n").c_str(), stderr);
}

// The label goes to stderr in either case; the log level decides between an info line with the
// message alone and a debug line with the what() text.
void failure_report(std::wstring_view label, const ivra::IvraException& e) {
    say_error(label);
    if (ivra::application_log_level() > ivra::LogLevel::debug)
        ivra::log_info(owner, L"%ls %ls", label, e.message());
    else
        ivra::log_debug(owner, L"%ls %hs", label, e.what());
}

// Runs one measurement; a failure of it, or of the clock, gives 0.
template <class F>
std::uint64_t guarded(std::wstring_view label, F&& measure) {
    try {
        return measure();
    } catch (const ivra::IvraException& e) {
        failure_report(label, e);
    } catch (const TimingFailed&) {
    }
    return 0;
}

// Pauses before a disk or memory measurement so that activity left over from the previous one can
// die down. The pause comes before the stopwatch starts and is not part of the rate.
void settle(const BenchmarkTiming& timing) {
    std::this_thread::sleep_for(timing.settle);
}

// Buffers aligned for direct I/O, zeroed. `data` is null when the memory could not be had.
struct AlignedBuffer {
    static constexpr std::size_t alignment = 4096;
    explicit AlignedBuffer(std::size_t size) : size(size) {
        // Keeps the addition below from overflowing and resize from raising a length error; the
        // caller sees the null `data` instead.
        if (size > storage.max_size() - alignment) return;
        try {
            // The 4095 extra bytes guarantee that an aligned start with `size` bytes behind it
            // exists. If the storage begins 16 bytes past a 4096 boundary, std::align moves ahead
            // by 4080 and size + 15 bytes remain.
            storage.resize(size + alignment - 1);
        } catch (const std::bad_alloc&) {
            return;
        }
        void* start = storage.data();
        std::size_t room = storage.size();
        data = static_cast<std::uint8_t*>(std::align(alignment, size, start, room));
    }
    std::vector<std::uint8_t> storage;
    // Points into `storage`, so the object must not be copied or its storage resized while this
    // pointer is in use.
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// One thread's share of a parallel cipher measurement. It keeps only views and a reference, so the
// names and the timing must outlive the thread; measure_parallel ensures this by joining before it
// returns.
class CipherRunner : public ivra::IvraRunnable {
  public:
    CipherRunner(std::wstring_view transformation, std::wstring_view label, std::uint64_t size,
                 const BenchmarkTiming& timing)
        : transformation_(transformation), label_(label), size_(size), timing_(timing) {}
    void run() override {
        // Passing true for `parallel` lifts the byte cap, so each thread keeps working for the
        // full duration and the threads load the processor together. A failure inside is caught
        // here, on the worker thread, and leaves this share at 0.
        result = guarded(label_, [&] { return measure_cipher(transformation_, 0, size_, true, timing_); });
        done.store(true, std::memory_order_release);
    }
    std::uint64_t result = 0;
    std::atomic<bool> done{false};

  private:
    std::wstring_view transformation_;
    std::wstring_view label_;
    std::uint64_t size_;
    const BenchmarkTiming& timing_;
};

// Runs one CipherRunner per thread and returns the sum of their rates. Each thread has its own
// buffers, key and stopwatch, and a thread that failed adds 0 to the sum.
std::uint64_t measure_parallel(std::wstring_view transformation, std::wstring_view label, std::uint64_t size,
                               int threads, const BenchmarkTiming& timing) {
    std::vector<std::unique_ptr<CipherRunner>> runners;
    std::vector<std::unique_ptr<ivra::IvraThread>> workers;
    for (int i = 0; i < threads; ++i) {
        // Each runner is allocated on its own because its thread holds a reference to it, which
        // must stay valid when the vector grows.
        runners.push_back(std::make_unique<CipherRunner>(transformation, label, size, timing));
        workers.push_back(ivra::IvraThread::create(*runners.back()));
    }
    // Starting begins only after all the threads have been created, so that creation does not
    // spread out their running times. The results are read after every join, when no thread writes
    // them any more.
    for (auto& w : workers) w->start();
    for (auto& w : workers) w->join();
    double sum = 0;
    for (const auto& r : runners) sum += static_cast<double>(r->result);
    return static_cast<std::uint64_t>(sum);
}

}  // namespace

// Encrypts a zeroed buffer of `size` bytes again and again under one key and IV. Cipher set-up is
// part of every pass and so counts towards the time, which weighs more the smaller the buffer is.
// Failures are not caught here: the callers in this code wrap the call in guarded.
std::uint64_t measure_cipher(std::wstring_view transformation, int iv_length, std::uint64_t size, bool parallel,
                             const BenchmarkTiming& timing) {
    (void)iv_length;  // the GCM transformation takes its 16-byte IV and the associated data itself
    const std::vector<std::uint8_t> in(size, 0);
    // Room for 16 bytes beyond the input: CBC padding adds a whole block when the input is already
    // a multiple of 16, and a GCM tag is at most 16 bytes long.
    std::vector<std::uint8_t> out(size + 16, 0);
    thread_local std::minstd_rand generator;
    generator.seed(static_cast<std::uint32_t>(now_or_fail().microseconds));
    std::uint8_t key[32], iv[16];
    // Eight draws of 4 bytes fill the 32-byte key, and four more fill the 16-byte IV.
    for (std::size_t i = 0; i < 8; ++i) {
        const auto v = static_cast<std::uint32_t>(generator());
        std::memcpy(key + 4 * i, &v, 4);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const auto v = static_cast<std::uint32_t>(generator());
        std::memcpy(iv + 4 * i, &v, 4);
    }
    // Started after the buffers and the key are ready, so that only encryption is timed.
    const Stopwatch watch(timing);
    std::uint64_t bytes = 0;
    do {
        benchmark::encrypt_once(transformation, key, iv, in, out);
        bytes += size;
    } while (!watch.passed() && (parallel || bytes < cipher_cap));
    ivra::wipe(key, sizeof key);
    return watch.rate(bytes);
}

std::uint64_t measure_aes256_gcm(std::uint64_t size, const BenchmarkTiming& timing) {
    return guarded(L"AES256/GCM :", [&] { return measure_cipher(L"AES/GCM/NoPadding", 16, size, false, timing); });
}
std::uint64_t measure_aes256_ctr(std::uint64_t size, const BenchmarkTiming& timing) {
    return guarded(L"AES256/CTR :", [&] { return measure_cipher(L"AES/CTR/NoPadding", 0, size, false, timing); });
}
std::uint64_t measure_aes256_cbc(std::uint64_t size, const BenchmarkTiming& timing) {
    return guarded(L"AES256/CBC :", [&] { return measure_cipher(L"AES/CBC/PKCS5Padding", 0, size, false, timing); });
}
std::uint64_t measure_aes256_ctr_parallel(std::uint64_t size, int threads, const BenchmarkTiming& timing) {
    return measure_parallel(L"AES/CTR/NoPadding", L"AES256/CTR :", size, threads, timing);
}
std::uint64_t measure_aes256_cbc_parallel(std::uint64_t size, int threads, const BenchmarkTiming& timing) {
    return measure_parallel(L"AES/CBC/PKCS5Padding", L"AES256/CBC :", size, threads, timing);
}

namespace {
// Times one MAC object over a 65536-byte zeroed block. Creating and keying the object happens
// before the stopwatch starts, so unlike the cipher loop this one leaves key set-up out of the
// rate.
std::uint64_t measure_mac(std::wstring_view name, ivra::ByteView key, ivra::ByteView nonce,
                          const BenchmarkTiming& timing) {
    const auto mac = benchmark::Mac::create(name, key, nonce);
    const std::vector<std::uint8_t> data(mac_step, 0);
    // Larger than any of the codes written here, so one buffer serves all the algorithms.
    std::uint8_t code[1024];
    const Stopwatch watch(timing);
    std::uint64_t bytes = 0;
    do {
        mac->digest(data, code);
        bytes += mac_step;
    } while (!watch.passed() && bytes < mac_cap);
    return watch.rate(bytes);
}
}  // namespace

// The label appears only in failure output; a name other than the first two is labelled as SHA256.
// The HMACs run with an empty key and no nonce.
std::uint64_t measure_hmac(std::wstring_view name, const BenchmarkTiming& timing) {
    const std::wstring label = name == L"HmacMD5"    ? L"AES256/CBC/HMAC[MD5] :"
                               : name == L"HmacSHA1" ? L"AES256/CBC/HMAC[SHA1] :"
                                                     : L"AES256/CBC/HMAC[SHA256] :";
    return guarded(label, [&] { return measure_mac(name, {}, {}, timing); });
}

std::uint64_t measure_vmac(const BenchmarkTiming& timing) {
    return guarded(L"AES256/CTR/VMAC :", [&] {
        // The explicit length of 32 leaves out the zero that ends the string literal.
        return measure_mac(L"VmacAES", ivra::as_bytes(std::string_view(vmac_key, 32)), vmac_nonce, timing);
    });
}

std::uint64_t measure_xxh3(const BenchmarkTiming& timing) {
    return guarded(L"XXH3 :", [&] {
        const std::vector<std::uint8_t> data(mac_step, 0);
        std::uint8_t digest[16];
        const Stopwatch watch(timing);
        std::uint64_t bytes = 0;
        do {
            benchmark::xxh3_128(data, digest);
            bytes += mac_step;
        } while (!watch.passed() && bytes < xxh3_cap);
        return watch.rate(bytes);
    });
}

// XORs `inputs` blocks of 65536 bytes into one, byte by byte. At least one input is required,
// because the first block is copied as the starting value.
std::uint64_t measure_parity(int inputs, const BenchmarkTiming& timing) {
    const std::wstring label = L"Parity (XOR x " + std::to_wstring(inputs) + L") :";
    return guarded(label, [&] {
        std::vector<std::vector<std::uint8_t>> in(static_cast<std::size_t>(inputs),
                                                  std::vector<std::uint8_t>(mac_step));
        // The shift by k makes neighbouring blocks differ, so the parity does not simply cancel
        // out to zeros.
        for (std::size_t k = 0; k < in.size(); ++k)
            for (std::size_t i = 0; i < mac_step; ++i) in[k][i] = static_cast<std::uint8_t>((i + k) % 256);
        std::vector<std::uint8_t> out(mac_step);
        const auto compute = [&] {
            std::memcpy(out.data(), in[0].data(), mac_step);
            for (std::size_t k = 1; k < in.size(); ++k)
                for (std::size_t i = 0; i < mac_step; ++i) out[i] ^= in[k][i];
        };
        compute();
        // A first pass outside the timing gives the reference for the check in the loop. With
        // three inputs the last bytes are 255, 0 and 1, and 255 ^ 0 ^ 1 = 254.
        const std::uint8_t expected = out.back();
        const Stopwatch watch(timing);
        std::uint64_t bytes = 0;
        do {
            compute();
            if (out.back() != expected) throw ivra::IvraRuntimeException(owner, L"The parity changed.");
            // Counts the bytes of all the inputs read, not the single output block: three inputs
            // add 196608 per pass.
            bytes += static_cast<std::uint64_t>(inputs) * mac_step;
        } while (!watch.passed() && bytes < parity_cap);
        return watch.rate(bytes);
    });
}

// Writes zeroed blocks to a new scratch file until the time or the file size limit is reached, and
// fills in the record: the free space, whether the file was created, and the mean time of a write
// call. Too little space, or a file that cannot be created, gives 0 with a message.
std::uint64_t measure_fwrite(DiskBenchmark& r, const BenchmarkTiming& timing) {
    settle(timing);
    struct statvfs volume {};
    const std::uint64_t free_space =
        ::statvfs(".", &volume) == 0 ? static_cast<std::uint64_t>(volume.f_bavail) * volume.f_frsize : 0;
    if (free_space < r.free_space_required) {
        const std::wstring text = ivra::format_printf(L"%ls : insufficient free space (needed=%llu, free=%llu)",
                                                      L"fwrite", static_cast<unsigned long long>(r.free_space_required),
                                                      static_cast<unsigned long long>(free_space));
        say_error(text);
        ivra::log_info(owner, L"%ls", text);
        return 0;
    }
    r.free_space_found = free_space;
    // A new file only: an existing file or link of that name is never written over.
    int error = 0;
    ivra::platform::Fd fd = ivra::platform::open_file(
        scratch_file_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | (r.direct_io != 0 ? O_DIRECT : 0), 0600, error);
    if (error != 0) {
        const std::wstring text =
            ivra::format_printf(L"%ls : in direct I/O cannot open a file to make benchmark", L"fwrite");
        say_error(text);
        ivra::log_info(owner, L"%ls", text);
        return 0;
    }
    // Set as soon as the file exists, before anything else can fail, so that a failed write also
    // leaves the record saying the file is ours.
    r.created_scratch_file = true;
    return guarded(L"fwrite :", [&]() -> std::uint64_t {
        if (r.pre_allocation_kind == 1 || r.pre_allocation_kind == 2)
            throw ivra::IvraUnsupportedOperationException(L"ivra::io::IvraRandomAccessFile",
                                                          L"Space reservation is not supported.");
        if (r.pre_allocation_kind != 0) return 0;
        const Stopwatch watch(timing);
        // O_DIRECT on Linux generally demands an aligned address and an aligned length. The buffer
        // takes care of the address; the block size has to fit as well.
        AlignedBuffer buffer(r.block_size);
        if (buffer.data == nullptr) {
            const std::wstring text = ivra::format_printf(L"%ls : cannot make a buffer to write", L"fwrite");
            say_error(text);
            ivra::log_info(owner, L"%ls", text);
            return 0;
        }
        std::uint64_t bytes = 0, calls = 0;
        std::int64_t call_time = 0;
        do {
            const auto t0 = now_or_fail();
            if (const int e = ivra::platform::write_all(fd.get(), buffer.data, buffer.size); e != 0)
                throw ivra::IvraIOException(owner, L"Writing data to a file was failed by an error.", e);
            bytes += r.block_size;
            // Only the write call lies between the two clock readings, so the average leaves out
            // the loop's own work. The loop runs at least once, so the division by `calls` below
            // never meets a zero.
            call_time += micros_between(t0, now_or_fail());
            ++calls;
        } while (!watch.passed() && bytes < r.file_size_limit);
        // Closed before the rate is taken, so the time of closing counts towards the throughput.
        fd.close();
        r.average_write_call_time = static_cast<float>(call_time) / static_cast<float>(calls);
        r.pre_allocation_rate = 0;
        return watch.rate(bytes);
    });
}

// Reads the scratch file from start to end, repeatedly if need be, until the time or the volume
// limit is reached. It depends on a file that an earlier write left in the working directory and
// refuses one shorter than the configured minimum.
std::uint64_t measure_fread(DiskBenchmark& r, const BenchmarkTiming& timing) {
    settle(timing);
    std::error_code ec;
    const std::uint64_t length =
        std::filesystem::is_regular_file(std::filesystem::symlink_status(scratch_file_name, ec))
            ? std::filesystem::file_size(scratch_file_name, ec)
            : 0;
    if (length < timing.read_minimum) {
        const std::wstring text =
            ivra::format_printf(L"%ls : insufficient file size (needed=%llu, actual=%lld)", L"fread",
                                static_cast<unsigned long long>(timing.read_minimum), static_cast<long long>(length));
        say_error(text);
        ivra::log_info(owner, L"%ls", text);
        return 0;
    }
    r.file_size_found = length;
    return guarded(L"fread :", [&]() -> std::uint64_t {
        const Stopwatch watch(timing);
        AlignedBuffer buffer(r.block_size);
        if (buffer.data == nullptr) {
            const std::wstring text = ivra::format_printf(L"%ls : cannot make a buffer to read", L"fread");
            say_error(text);
            ivra::log_info(owner, L"%ls", text);
            return 0;
        }
        ivra::platform::Fd fd;
        std::uint64_t bytes = 0, calls = 0;
        std::int64_t call_time = 0;
        do {
            int error = 0;
            // Opens the file on the first pass and again after each end of file. The opening
            // counts towards the rate but not towards the average call time, which starts below.
            if (!fd.valid()) {
                fd = ivra::platform::open_file(scratch_file_name,
                                               O_RDONLY | O_NOFOLLOW | (r.direct_io != 0 ? O_DIRECT : 0), 0, error);
                if (error != 0) {
                    const std::wstring text =
                        ivra::format_printf(L"%hs : cannot open a file to make benchmark", "fread");
                    say_error(text);
                    ivra::log_info(owner, L"%ls", text);
                    return 0;
                }
            }
            const auto t0 = now_or_fail();
            const long n = ivra::platform::read_some(fd.get(), buffer.data, buffer.size, error);
            if (n < 0) throw ivra::IvraIOException(owner, L"Reading data from a file was failed by an error.", error);
            // With a file of 134217728 bytes and blocks of 1048576, reads 1 to 128 return data,
            // read 129 returns 0 and drops the descriptor, and pass 130 opens the file anew. The
            // empty read adds no bytes but does count as a call.
            if (n == 0) fd.reset();  // read the file again from its start
            bytes += static_cast<std::uint64_t>(n);
            call_time += micros_between(t0, now_or_fail());
            ++calls;
        } while (!watch.passed() && bytes < r.file_size_limit);
        r.average_read_call_time = static_cast<float>(call_time) / static_cast<float>(calls);
        return watch.rate(bytes);
    });
}

// Copies one buffer to another until the time has passed; there is no byte cap. It catches its own
// failures instead of using guarded, so a lack of memory also gives 0, without a message.
std::uint64_t measure_memcpy(const BenchmarkTiming& timing) {
    settle(timing);
    try {
        const Stopwatch watch(timing);
        // The stopwatch is already running, so allocating and filling the buffers counts towards
        // the time.
        std::vector<std::uint8_t> from(timing.memcpy_size, 1), to(timing.memcpy_size);
        std::uint64_t bytes = 0;
        do {
            std::memcpy(to.data(), from.data(), from.size());
            __asm__ __volatile__("" : : "r"(to.data()) : "memory");  // the copy must happen
            bytes += from.size();
        } while (!watch.passed());
        return watch.rate(bytes);
    } catch (const TimingFailed&) {
    } catch (const std::bad_alloc&) {
    }
    return 0;
}

}  // namespace kyv::KyvCLIUtility
