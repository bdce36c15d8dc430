// Runs a real program of the build in a fresh folder of its own (working folder, HOME and KYV_SYSTEM_DIR), with
// its standard output and standard error captured in files.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kyv::testing {

namespace fs = std::filesystem;

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kyv-program.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        fs::create_directories(dir / "sys");
        fs::create_directories(dir / "home");
    }
    void TearDown() override {
        std::error_code ignored;
        for (const auto& e : fs::recursive_directory_iterator(dir, ignored))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir, ignored);
    }

    // Starts the program; `during` (when given) runs with the child's pid while it runs.
    ProgramRun run(const std::string& program, std::vector<std::string> arguments,
                   const std::function<void(pid_t)>& during = {}) const {
        const char* bin = std::getenv("KYV_BIN");
        std::string path = std::string(bin ? bin : ".") + "/" + program;
        const std::string out_file = (dir / ".stdout").string(), err_file = (dir / ".stderr").string();
        const pid_t child = fork();
        if (child == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            setenv("KYV_SYSTEM_DIR", (dir / "sys").c_str(), 1);
            setenv("HOME", (dir / "home").c_str(), 1);
            unsetenv("USERPROFILE");
            unsetenv("KYV_PROTO");
            unsetenv("KYV_PASSWORD");
            // Messages begin with argv[0] as given: the bare name, as a user types it.
            std::string name = program;
            std::vector<char*> argv{name.data()};
            for (std::string& a : arguments) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        if (during) during(child);
        // A program that does not end within two minutes is killed, and the run fails.
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << program << " did not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ProgramRun result;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = content(out_file);
        result.err = content(err_file);
        return result;
    }

    void put(const fs::path& relative, const std::string& text) const {
        fs::create_directories((dir / relative).parent_path());
        std::ofstream(dir / relative, std::ios::binary) << text;
    }
    static std::string content(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir;
};

}  // namespace kyv::testing
