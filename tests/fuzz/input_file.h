// The fuzz input as a file: the readers under test take a path. One file per process, rewritten for each input.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace kyv::fuzz {

inline std::wstring input_file(const std::uint8_t* data, std::size_t size, const char* name) {
    static const std::string dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        return std::string(tmp && *tmp ? tmp : "/tmp");
    }();
    const std::string path = dir + "/kyv-fuzz-" + std::to_string(::getpid()) + "-" + name;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size != 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return {path.begin(), path.end()};
}

}  // namespace kyv::fuzz
