#include "cli/common/benchmark.h"

#include <fcntl.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "base/number_in_bytes_or_bits.h"
#include "cli/common/benchmark_crypto.h"
#include "cli/common/command_options.h"
#include "cli/common/configuration.h"
#include "cli/common/reports.h"
#include "platform/file.h"
#include "platform/host.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/thread.h"

namespace kyv::KyvCLIUtility {
namespace {

constexpr wchar_t owner[] = L"_kyv::_cli::_common::KyvCLIUtility";
constexpr std::uint64_t cipher_cap = 8589934592;
constexpr std::uint64_t mac_cap = 8589934592;
constexpr std::uint64_t xxh3_cap = 34359738368;
constexpr std::uint64_t parity_cap = 68719476736;
constexpr std::size_t mac_step = 65536;
// A fixed key and nonce: the benchmark measures the speed of VMAC, it protects nothing.
constexpr char vmac_key[] = "kyv-host-benchmark-vmac-key-0001";
constexpr std::uint8_t vmac_nonce[16] = {0x6b, 0x79, 0x76, 0x2d, 0x62, 0x65, 0x6e, 0x63,
                                         0x68, 0x2d, 0x6e, 0x6f, 0x6e, 0x63, 0x65, 0x00};

struct TimingFailed {};

ivra::platform::WallTime now_or_fail() {
    const auto now = ivra::platform::wall_now();
    if (!now) throw TimingFailed{};
    return *now;
}

std::int64_t micros_between(const ivra::platform::WallTime& a, const ivra::platform::WallTime& b) {
    return (b.seconds - a.seconds) * 1000000 + (b.microseconds - a.microseconds);
}

// The measuring clock: a start, a deadline after the configured duration, and the rate of what was done.
class Stopwatch {
  public:
    explicit Stopwatch(const BenchmarkTiming& timing) : start_(now_or_fail()), duration_(timing.duration.count()) {}
    bool passed() const { return micros_between(start_, now_or_fail()) > duration_; }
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

void settle(const BenchmarkTiming& timing) {
    std::this_thread::sleep_for(timing.settle);
}

// Buffers aligned for direct I/O, zeroed.
struct AlignedBuffer {
    explicit AlignedBuffer(std::size_t size) : size(size) {
        data = static_cast<std::uint8_t*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096));
        if (data != nullptr) std::memset(data, 0, size);
    }
    ~AlignedBuffer() { std::free(data); }
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

class CipherRunner : public ivra::IvraRunnable {
  public:
    CipherRunner(std::wstring_view transformation, std::wstring_view label, std::uint64_t size,
                 const BenchmarkTiming& timing)
        : transformation_(transformation), label_(label), size_(size), timing_(timing) {}
    void run() override {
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

std::uint64_t measure_parallel(std::wstring_view transformation, std::wstring_view label, std::uint64_t size,
                               int threads, const BenchmarkTiming& timing) {
    std::vector<std::unique_ptr<CipherRunner>> runners;
    std::vector<std::unique_ptr<ivra::IvraThread>> workers;
    for (int i = 0; i < threads; ++i) {
        runners.push_back(std::make_unique<CipherRunner>(transformation, label, size, timing));
        workers.push_back(ivra::IvraThread::create(*runners.back()));
    }
    for (auto& w : workers) w->start();
    for (auto& w : workers) w->join();
    double sum = 0;
    for (const auto& r : runners) sum += static_cast<double>(r->result);
    return static_cast<std::uint64_t>(sum);
}

std::wstring size_word(std::uint64_t size) {
    return size < 1048576 ? std::to_wstring(size / 1024) + L"KB" : std::to_wstring(size / 1048576) + L"MB";
}

std::wstring padded(std::wstring_view label, std::size_t width) {
    std::wstring out(label);
    if (out.size() < width) out.append(width - out.size(), L' ');
    return out + L": ";
}

std::wstring rate_text(std::uint64_t rate) {
    return KyvuNumberInBytesOrBits::format_unsigned(rate, NumberKind::decimal_upper).value_or(L"");
}

}  // namespace

std::uint64_t measure_cipher(std::wstring_view transformation, int iv_length, std::uint64_t size, bool parallel,
                             const BenchmarkTiming& timing) {
    (void)iv_length;  // the GCM transformation takes its 16-byte IV and the associated data itself
    const std::vector<std::uint8_t> in(size, 0);
    std::vector<std::uint8_t> out(size + 16, 0);
    thread_local std::minstd_rand generator;
    generator.seed(static_cast<std::uint32_t>(now_or_fail().microseconds));
    std::uint8_t key[32], iv[16];
    for (std::size_t i = 0; i < 8; ++i) {
        const auto v = static_cast<std::uint32_t>(generator());
        std::memcpy(key + 4 * i, &v, 4);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        const auto v = static_cast<std::uint32_t>(generator());
        std::memcpy(iv + 4 * i, &v, 4);
    }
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
std::uint64_t measure_mac(std::wstring_view name, ivra::ByteView key, ivra::ByteView nonce,
                          const BenchmarkTiming& timing) {
    const auto mac = benchmark::Mac::create(name, key, nonce);
    const std::vector<std::uint8_t> data(mac_step, 0);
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

std::uint64_t measure_hmac(std::wstring_view name, const BenchmarkTiming& timing) {
    const std::wstring label = name == L"HmacMD5"    ? L"AES256/CBC/HMAC[MD5] :"
                               : name == L"HmacSHA1" ? L"AES256/CBC/HMAC[SHA1] :"
                                                     : L"AES256/CBC/HMAC[SHA256] :";
    return guarded(label, [&] { return measure_mac(name, {}, {}, timing); });
}

std::uint64_t measure_vmac(const BenchmarkTiming& timing) {
    return guarded(L"AES256/CTR/VMAC :", [&] {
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

std::uint64_t measure_parity(int inputs, const BenchmarkTiming& timing) {
    const std::wstring label = L"Parity (XOR x " + std::to_wstring(inputs) + L") :";
    return guarded(label, [&] {
        std::vector<std::vector<std::uint8_t>> in(static_cast<std::size_t>(inputs),
                                                  std::vector<std::uint8_t>(mac_step));
        for (std::size_t k = 0; k < in.size(); ++k)
            for (std::size_t i = 0; i < mac_step; ++i) in[k][i] = static_cast<std::uint8_t>((i + k) % 256);
        std::vector<std::uint8_t> out(mac_step);
        const auto compute = [&] {
            std::memcpy(out.data(), in[0].data(), mac_step);
            for (std::size_t k = 1; k < in.size(); ++k)
                for (std::size_t i = 0; i < mac_step; ++i) out[i] ^= in[k][i];
        };
        compute();
        const std::uint8_t expected = out.back();
        const Stopwatch watch(timing);
        std::uint64_t bytes = 0;
        do {
            compute();
            if (out.back() != expected) throw ivra::IvraRuntimeException(owner, L"The parity changed.");
            bytes += static_cast<std::uint64_t>(inputs) * mac_step;
        } while (!watch.passed() && bytes < parity_cap);
        return watch.rate(bytes);
    });
}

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
    r.created_scratch_file = true;
    return guarded(L"fwrite :", [&]() -> std::uint64_t {
        if (r.pre_allocation_kind == 1 || r.pre_allocation_kind == 2)
            throw ivra::IvraUnsupportedOperationException(L"ivra::io::IvraRandomAccessFile",
                                                          L"Space reservation is not supported.");
        if (r.pre_allocation_kind != 0) return 0;
        const Stopwatch watch(timing);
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
            call_time += micros_between(t0, now_or_fail());
            ++calls;
        } while (!watch.passed() && bytes < r.file_size_limit);
        fd.close();
        r.average_write_call_time = static_cast<float>(call_time) / static_cast<float>(calls);
        r.pre_allocation_rate = 0;
        return watch.rate(bytes);
    });
}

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
            if (n == 0) fd.reset();  // read the file again from its start
            bytes += static_cast<std::uint64_t>(n);
            call_time += micros_between(t0, now_or_fail());
            ++calls;
        } while (!watch.passed() && bytes < r.file_size_limit);
        r.average_read_call_time = static_cast<float>(call_time) / static_cast<float>(calls);
        return watch.rate(bytes);
    });
}

std::uint64_t measure_memcpy(const BenchmarkTiming& timing) {
    settle(timing);
    try {
        const Stopwatch watch(timing);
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

BenchmarkCategories parse_benchmark_categories(std::wstring_view text) {
    BenchmarkCategories c;
    for (const auto& piece : tokens(text, L",")) {
        const std::wstring word = trim_blanks(piece);
        if (word.empty()) continue;
        if (ivra::text::iequals_ascii(word, L"all"))
            c = {true, true, true, true};
        else if (ivra::text::iequals_ascii(word, L"secure"))
            c.secure = true;
        else if (ivra::text::iequals_ascii(word, L"integrity"))
            c.integrity = true;
        else if (ivra::text::iequals_ascii(word, L"disk"))
            c.disk = true;
        else if (ivra::text::iequals_ascii(word, L"memory"))
            c.memory = true;
        else
            throw ivra::IvraIllegalArgumentException(owner);
    }
    return c;
}

std::vector<DiskBenchmark> load_benchmarks(const DiskBenchmarkKeys& keys, std::span<const std::uint64_t> block_sizes) {
    ivra::log_debug(owner, L"load_benchmarks %lld %llu ...", static_cast<long long>(keys.deep_file_size),
                    static_cast<unsigned long long>(keys.deep_free_space_required));
    DiskBenchmark base;
    base.file_size_limit = static_cast<std::uint64_t>(keys.deep_file_size);
    base.free_space_required = keys.deep_free_space_required;
    base.pre_allocation_kind = keys.pre_allocation_kind;
    base.pre_allocation_size = keys.pre_allocation_size;
    std::vector<DiskBenchmark> list;
    for (int pass = 0; pass < 3; ++pass) {
        for (std::uint64_t size : block_sizes) {
            DiskBenchmark r = base;
            r.block_size = size;
            if (pass == 1) r.direct_alignment_size = keys.direct_alignment_size;
            if (pass == 2) {
                r.io_kind = 2;
                r.async_no_wait = keys.async_no_wait;
                r.async_max_events = keys.async_max_events;
                r.async_max_get_events = keys.async_max_get_events;
                r.async_request_pool_size = keys.async_request_pool_size;
            }
            list.push_back(r);
        }
    }
    ivra::log_debug(owner, L"load_benchmarks done (size=%zu).", list.size());
    return list;
}

void append_pre_allocation_mode(std::wstring& out, std::int32_t kind, std::uint64_t size, std::uint64_t limit) {
    out += kind == 1 ? L", native, " : kind == 2 ? L", posix, " : L", none, ";
    if (size > 0 && size < limit)
        out += L"increment " + KyvuNumberInBytesOrBits::format_unsigned(size, NumberKind::binary_upper).value_or(L"") +
               L"B";
    else
        out += L"whole";
}

std::wstring format_disk_throughput(std::wstring& out, std::uint64_t rate, bool no_newline, bool show_pre_allocation,
                                    std::int32_t kind, std::uint64_t size, std::uint64_t limit) {
    if (rate == 0) {
        if (!show_pre_allocation) out += no_newline ? L"not available" : L"not available\n";
        return {};
    }
    const std::wstring number = rate_text(rate);
    if (show_pre_allocation) out += L" [pre_alloc ";
    out += number + L"bps";
    if (show_pre_allocation) {
        append_pre_allocation_mode(out, kind, size, limit);
        out += L"]";
    }
    if (!no_newline) out += L"\n";
    return number;
}

namespace {

struct Target {
    std::wstring name;       // announced, and shown in the report
    std::wstring done;       // the line printed when it finished
    std::wstring result;     // the label of the result line
    std::size_t width = 25;  // the label's width in the report
    bool extended_section = false;
    std::function<std::uint64_t()> measure;
    std::uint64_t rate = 0;
};

}  // namespace

std::wstring run_benchmarks(int depth, std::uint64_t send_rate, std::uint64_t receive_rate,
                            const DiskBenchmarkKeys& keys_in, std::span<const std::uint64_t> block_sizes,
                            const BenchmarkCategories& categories, const BenchmarkTiming& timing) {
    const bool extended = depth >= 2;
    DiskBenchmarkKeys keys = keys_in;
    if (keys.pre_allocation_size < 1) keys.pre_allocation_size = 0;
    if (keys.async_max_events < 1) keys.async_max_events = 16;
    if (keys.async_max_get_events < 1) keys.async_max_get_events = 1;
    if (keys.async_request_pool_size == 0)
        keys.async_request_pool_size = 2 * static_cast<std::uint64_t>(keys.async_max_events);
    const std::wstring cwd = ivra::text::from_system(std::filesystem::current_path().string());
    const auto deep = load_benchmarks(keys, block_sizes);
    (void)deep;

    std::vector<Target> secure, integrity;
    const auto add = [&](std::vector<Target>& list, std::wstring name, std::wstring done, std::wstring result,
                         std::size_t width, bool ext, std::function<std::uint64_t()> m) {
        list.push_back({std::move(name), std::move(done), std::move(result), width, ext, std::move(m), 0});
    };
    const std::uint64_t mib = 1048576;
    if (categories.secure) {
        add(secure, L"AES256/GCM", L"AES256/GCM done.", L"AES256/GCM", 25, false,
            [&] { return measure_aes256_gcm(mib, timing); });
        add(secure, L"AES256/CTR", L"AES256/CTR done.", L"AES256/CTR", 25, false,
            [&] { return measure_aes256_ctr(mib, timing); });
        add(secure, L"AES256/CTR/VMAC", L"AES256/CTR/VMAC done.", L"AES256/CTR/VMAC", 25, false,
            [&] { return measure_vmac(timing); });
        add(secure, L"AES256/CBC", L"AES256/CBC done.", L"AES256/CBC", 25, false,
            [&] { return measure_aes256_cbc(mib, timing); });
        for (const wchar_t* mac : {L"MD5", L"SHA1", L"SHA256"}) {
            const std::wstring name = L"AES256/CBC/HMAC[" + std::wstring(mac) + L"]";
            const std::wstring algorithm = L"Hmac" + std::wstring(mac);
            add(secure, name, name + L" done.", name, 25, false,
                [&timing, algorithm] { return measure_hmac(algorithm, timing); });
        }
        for (const wchar_t* mode : {L"CTR", L"CBC"}) {
            for (int threads : {4, 8, 16}) {
                if (threads == 16 && !extended) continue;
                const std::wstring name =
                    L"AES256/" + std::wstring(mode) + L" [" + std::to_wstring(threads) + L" parallels]";
                const bool ctr = std::wstring_view(mode) == L"CTR";
                add(secure, name, name + L" done.", name, 25, false, [&timing, ctr, threads, mib] {
                    return ctr ? measure_aes256_ctr_parallel(mib, threads, timing)
                               : measure_aes256_cbc_parallel(mib, threads, timing);
                });
            }
        }
        if (extended) {
            const std::uint64_t sizes[] = {65536, 2 * mib, 4 * mib, 8 * mib, 16 * mib};
            for (std::uint64_t size : sizes) {
                const std::wstring w = size_word(size);
                add(secure, L"AES256/GCM [" + w + L" data size]", L"AES256/GCM [" + w + L"] done.",
                    L"AES256/GCM [" + w + L"]", 26, true, [&timing, size] { return measure_aes256_gcm(size, timing); });
            }
            for (const wchar_t* mode : {L"CTR", L"CBC"}) {
                const bool ctr = std::wstring_view(mode) == L"CTR";
                for (std::uint64_t size : sizes) {
                    const std::wstring w = size_word(size), m = L"AES256/" + std::wstring(mode);
                    add(secure, m + L" [" + w + L" data size]", m + L" [" + w + L"] done.", m + L" [" + w + L"]", 31,
                        true, [&timing, ctr, size] {
                            return ctr ? measure_aes256_ctr(size, timing) : measure_aes256_cbc(size, timing);
                        });
                    for (int threads : {4, 8, 16}) {
                        const std::wstring t = std::to_wstring(threads);
                        add(secure, m + L" [" + w + L" data size, " + t + L" parallels]",
                            m + L" [" + t + L" parallels, " + w + L"] done.",
                            m + L" [" + w + L", " + t + L" parallels]", 31, true, [&timing, ctr, size, threads] {
                                return ctr ? measure_aes256_ctr_parallel(size, threads, timing)
                                           : measure_aes256_cbc_parallel(size, threads, timing);
                            });
                    }
                }
            }
        }
    }
    if (categories.integrity) {
        add(integrity, L"XXH3", L"XXH3 done.", L"XXH3", 24, false, [&] { return measure_xxh3(timing); });
        if (extended)
            for (int n : {2, 3, 4}) {
                const std::wstring name = L"Parity (XOR x " + std::to_wstring(n) + L")";
                add(integrity, name, name + L" done.", name, 24, false,
                    [&timing, n] { return measure_parity(n, timing); });
            }
    }

    print(L"Benchmarking the following targets ...\n");
    for (const auto* list : {&secure, &integrity})
        for (const auto& t : *list) print(t.name + L"\n");
    if (categories.disk) {
        print(ivra::format_printf(L"fwrite (free space more than 16GB needed at %ls)\n", cwd));
        print(L"fread (file more than 128MB produced by fwrite needed)\n");
    }
    if (categories.memory) print(L"memcpy\n");
    print(extended ? L"\nRunning ... (this will take a long time until finished)\n"
                   : L"\nRunning ... (this will take several minutes until finished)\n");
    for (auto* list : {&secure, &integrity})
        for (auto& t : *list) {
            t.rate = t.measure();
            print(t.done + L"\n");
        }
    DiskBenchmark disk;
    disk.pre_allocation_kind = keys.pre_allocation_kind;
    disk.pre_allocation_size = keys.pre_allocation_size;
    if (categories.disk) {
        disk.write_rate = measure_fwrite(disk, timing);
        print(L"fwrite done.\n");
        disk.read_rate = measure_fread(disk, timing);
        print(L"fread done.\n");
        std::error_code ec;
        if (disk.created_scratch_file) std::filesystem::remove(scratch_file_name, ec);
    }
    const std::uint64_t memcpy_rate = categories.memory ? measure_memcpy(timing) : 0;
    if (categories.memory) print(L"memcpy done.\n");
    print(L"\nFinished.\n");

    // The result sections.
    std::wstring out = section_header(L"Performance Configuration") + L"\n";
    for (const auto& [label, rate] : {std::pair{L"SendRate", send_rate}, std::pair{L"RecvRate", receive_rate}}) {
        out += padded(label, 14);
        out += (rate & (1ull << 60)) != 0 ? L"unlimited\n" : rate_text(rate * 8) + L"bps\n";
    }
    const auto rate_of = [&](std::wstring_view name) {
        for (const auto& t : secure)
            if (t.name == name) return t.rate;
        return std::uint64_t{0};
    };
    const auto mac_line = [&](const Target& t, std::wstring_view base_name, std::wstring_view mac) {
        const std::uint64_t base = rate_of(base_name);
        if (t.rate == 0) return std::wstring(L"not available\n");
        if (t.rate < base) return rate_text(t.rate) + L"bps\n";
        return rate_text(base) + L"bps (" + std::wstring(base_name) + L" slower than " + std::wstring(mac) + L"[" +
               rate_text(t.rate) + L"bps])\n";
    };
    if (categories.secure) {
        out += section_header(L"Secure Communication Performance") + L"\n";
        bool extended_header = false;
        for (const auto& t : secure) {
            if (t.extended_section && !extended_header) {
                out += section_header(L"Secure Communication Performance (Extended)") + L"\n";
                extended_header = true;
            }
            out += padded(t.result, t.width);
            if (t.name == L"AES256/CTR/VMAC")
                out += mac_line(t, L"AES256/CTR", L"VMAC");
            else if (t.name.starts_with(L"AES256/CBC/HMAC["))
                out += mac_line(t, L"AES256/CBC", t.name.substr(16, t.name.size() - 17));
            else
                format_disk_throughput(out, t.rate, false, false, 0, 0, 0);
        }
    }
    if (categories.integrity) {
        out += section_header(L"File Integrity Validation Performance") + L"\n";
        for (const auto& t : integrity) {
            out += padded(t.result, t.width);
            format_disk_throughput(out, t.rate, false, false, 0, 0, 0);
        }
    }
    if (categories.disk || categories.memory) {
        out += section_header(L"Base Performance") + L"\n";
        if (categories.disk) {
            out += padded(L"fwrite", 22);
            format_disk_throughput(out, disk.write_rate, true, false, 0, 0, 0);
            if (disk.write_rate != 0 && disk.pre_allocation_rate != 0)
                format_disk_throughput(out, disk.pre_allocation_rate, true, true, disk.pre_allocation_kind,
                                       disk.pre_allocation_size, disk.file_size_limit);
            out += ivra::format_printf(
                L" (free space %lsB at %ls, call_avg %f usec)\n",
                KyvuNumberInBytesOrBits::format_unsigned(disk.free_space_found, NumberKind::binary_upper).value_or(L""),
                cwd, static_cast<double>(disk.average_write_call_time));
            out += padded(L"fread", 22);
            format_disk_throughput(out, disk.read_rate, true, false, 0, 0, 0);
            out += ivra::format_printf(
                L" (file size %lsB, call_avg %f usec)\n",
                KyvuNumberInBytesOrBits::format_unsigned(disk.file_size_found, NumberKind::binary_upper).value_or(L""),
                static_cast<double>(disk.average_read_call_time));
        }
        if (categories.memory) {
            out += padded(L"memcpy", 24);
            format_disk_throughput(out, memcpy_rate, false, false, 0, 0, 0);
        }
    }
    return out;
}

void print_host_benchmark_report(int version_verbosity, int system_verbosity, int depth, std::uint64_t send_rate,
                                 std::uint64_t receive_rate, const DiskBenchmarkKeys& keys,
                                 std::span<const std::uint64_t> block_sizes, const BenchmarkCategories& categories,
                                 const ProgramIdentity& program, const BenchmarkTiming& timing) {
    const std::wstring results = run_benchmarks(depth, send_rate, receive_rate, keys, block_sizes, categories, timing);
    const std::wstring report = section_header(L"Application") + L"\n" +
                                version_text(version_verbosity, program, true) + L"\n" +
                                system_information_text(system_verbosity, results) + closing_rule();
    print(L"\n" + report + L"\n");
}

void run_host_benchmark(const KyvCLIClientCommandProperties& options,
                        const KyvCLIClientConfigurationProperties& configuration, const ProgramIdentity& program,
                        const BenchmarkTiming& timing) {
    const auto& k = configuration.keys;
    const std::vector<std::uint64_t> block_sizes = k.deep_disk_benchmark_block_sizes.values;
    const BenchmarkCategories categories = parse_benchmark_categories(options.run_host_benchmark_categories.value);
    DiskBenchmarkKeys keys;
    const std::wstring& mode = k.disk_benchmark_pre_allocation.value;
    keys.pre_allocation_kind = ivra::text::iequals_ascii(mode, L"native")  ? 1
                               : ivra::text::iequals_ascii(mode, L"posix") ? 2
                                                                           : 0;
    keys.pre_allocation_size =
        static_cast<std::uint64_t>(std::max<std::int64_t>(k.disk_benchmark_pre_allocation_size.value, 0));
    keys.direct_alignment_size = k.disk_benchmark_direct_alignment_size.value;
    keys.async_no_wait = k.disk_benchmark_async_no_wait.value;
    keys.async_max_events = k.disk_benchmark_async_max_events.value;
    keys.async_max_get_events = k.disk_benchmark_async_max_get_events.value;
    keys.async_request_pool_size = k.disk_benchmark_async_request_pool_size.value;
    keys.deep_file_size = k.deep_disk_benchmark_file_size.value;
    keys.deep_free_space_required = k.deep_disk_benchmark_free_space_required.value;

    const int s = options.system_info.value;
    const int b = options.run_host_benchmark.value;
    if (s > 0 && b <= 0) {
        if (options.version_count > 0) print_version_text(options.version_count, program, true);
        print_system_information(s, false);
        return;
    }
    if (s <= 0 && b <= 0) return;
    print_host_benchmark_report(options.version_count == 1 ? 1 : 2, s > 0 ? s : 1, b, k.max_send_rate.value,
                                k.max_receive_rate.value, keys, block_sizes, categories, program, timing);
}

}  // namespace kyv::KyvCLIUtility
