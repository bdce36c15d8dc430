// The last steps of a child that a test has forked to run a program of the build: an environment of the test's own,
// then the program itself.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kyv::test {

// The system folder and home of the run, and the password that answers the program's password question (none:
// the program asks); none of the variables that would change a program's defaults.
inline void isolate_environment(const std::filesystem::path& system_dir, const std::filesystem::path& home,
                                const char* password = nullptr) {
    setenv("KYV_SYSTEM_DIR", system_dir.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    for (const char* name : {"USERPROFILE", "KYV_PROTO", "KYV_PORT", "KYV_TCP_PORT", "KYV_PASSWORD"}) unsetenv(name);
    if (password != nullptr) setenv("KYV_PASSWORD", password, 1);
}

// Becomes `program` of the build's bin folder (KYV_BIN). argv[0] is the bare name, as a user types it, so the
// program's messages begin with it. A program that cannot be started ends the child with 127.
[[noreturn]] inline void exec_build_program(const std::string& program, std::vector<std::string> arguments) {
    const char* bin = std::getenv("KYV_BIN");
    const std::string path = std::string(bin ? bin : ".") + "/" + program;
    std::string name = program;
    std::vector<char*> argv{name.data()};
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
}

}  // namespace kyv::test
