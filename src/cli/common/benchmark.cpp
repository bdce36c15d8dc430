#include "cli/common/benchmark.h"

#include <filesystem>
#include <functional>
#include <vector>

#include "base/number_in_bytes_or_bits.h"
#include "cli/common/command_options.h"
#include "cli/common/configuration.h"
#include "cli/common/reports.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::KyvCLIUtility {
namespace {

constexpr wchar_t owner[] = L"_kyv::_cli::_common::KyvCLIUtility";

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
    std::wstring number = rate_text(rate);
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
    constexpr std::uint64_t mib = 1048576;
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
                const std::wstring name = ivra::format_printf(L"AES256/%ls [%d parallels]", mode, threads);
                const bool ctr = std::wstring_view(mode) == L"CTR";
                add(secure, name, name + L" done.", name, 25, false, [&timing, ctr, threads] {
                    return ctr ? measure_aes256_ctr_parallel(mib, threads, timing)
                               : measure_aes256_cbc_parallel(mib, threads, timing);
                });
            }
        }
        if (extended) {
            const std::uint64_t sizes[] = {65536, 2 * mib, 4 * mib, 8 * mib, 16 * mib};
            for (std::uint64_t size : sizes) {
                const std::wstring w = size_word(size);
                add(secure, ivra::format_printf(L"AES256/GCM [%ls data size]", w),
                    ivra::format_printf(L"AES256/GCM [%ls] done.", w), ivra::format_printf(L"AES256/GCM [%ls]", w), 26,
                    true, [&timing, size] { return measure_aes256_gcm(size, timing); });
            }
            for (const wchar_t* mode : {L"CTR", L"CBC"}) {
                const bool ctr = std::wstring_view(mode) == L"CTR";
                for (std::uint64_t size : sizes) {
                    const std::wstring w = size_word(size);
                    add(secure, ivra::format_printf(L"AES256/%ls [%ls data size]", mode, w),
                        ivra::format_printf(L"AES256/%ls [%ls] done.", mode, w),
                        ivra::format_printf(L"AES256/%ls [%ls]", mode, w), 31, true, [&timing, ctr, size] {
                            return ctr ? measure_aes256_ctr(size, timing) : measure_aes256_cbc(size, timing);
                        });
                    for (int threads : {4, 8, 16}) {
                        add(secure, ivra::format_printf(L"AES256/%ls [%ls data size, %d parallels]", mode, w, threads),
                            ivra::format_printf(L"AES256/%ls [%d parallels, %ls] done.", mode, threads, w),
                            ivra::format_printf(L"AES256/%ls [%ls, %d parallels]", mode, w, threads), 31, true,
                            [&timing, ctr, size, threads] {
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
