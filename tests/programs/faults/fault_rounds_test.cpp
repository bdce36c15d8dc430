// Rounds of faults against ksync and kyv with the test server. Each round takes everything from its seed: the
// program, push or pull, the transport, how files are written, the fault and the byte at which it strikes (counted
// by a relay between the program and the server), and how the copy is run again. The fault is a connection closed or
// reset, the program killed or interrupted, or the server killed. Then the copy is run again until it succeeds.
//
// What must hold in every round:
// - a run that the fault interrupted does not exit 0, unless it retried by itself and the copy is then whole;
// - no run hangs (each has a time limit), and every session the server began ends;
// - in the end the destination equals the source: contents, modes, and modification times where they are kept;
//   nothing else is left there, but the temporary files of a receiver that was killed outright;
// - a file replaced through a temporary file holds, at every moment it is read meanwhile, its old content or its
//   new one.
//
// KYV_FAULT_ROUNDS (default 6) and KYV_FAULT_SEED (the first seed, default 1) choose the rounds; a failure names
// its seed, and a row in SeedsThatFoundFaults replays one. With KYV_FAULT_KEEP set a failed round's folder stays.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../server/login/server_process.h"
#include "tcp_fault_relay.h"

extern char** environ;

namespace kyv::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A run that takes longer than this hangs.
constexpr auto run_limit = std::chrono::seconds(60);
// Runs after the fault, until one succeeds.
constexpr int reruns = 4;

enum class Fault { cut, reset, kill_client, interrupt_client, kill_server };
constexpr const char* fault_names[] = {"connection closed", "connection reset", "client killed", "client interrupted",
                                       "server killed"};

enum class Again { plain, automatic, resume };
constexpr const char* again_names[] = {"run again", "retry by itself", "resume from the record"};

struct Entry {
    std::string path;  // relative to the tree; a directory ends in "/"
    std::string content;
    mode_t mode = 0644;
    timespec mtime{};
};

struct Round {
    std::uint64_t seed = 0;
    bool ksync = true;
    bool push = true;
    bool ws = false;
    Fault fault = Fault::cut;
    Again again = Again::plain;
    std::vector<std::string> options;  // how files are written and what is kept
    bool keeps_attributes = false;     // modes and times
    bool replaces_atomically = false;  // a replaced file is the old or the new one at every moment
    std::string partial_dir;           // where interrupted files are kept, if anywhere apart
    std::vector<Entry> tree;
    std::string replaced;     // the file that the destination holds an old version of
    std::string old_content;  // ... and that version
    std::uint64_t after = 0;  // the fault strikes after this many bytes the data's way
    // The receiving side (the server of a push, the program of a pull) was killed outright.
    bool receiver_killed() const { return push ? fault == Fault::kill_server : fault == Fault::kill_client; }

    std::string describe() const {
        std::string text = "seed " + std::to_string(seed) + ": " + (ksync ? "ksync " : "kyv ") +
                           (push ? "push" : "pull") + (ws ? " over ws" : " over tcp") + ",";
        for (const std::string& o : options) text += " " + o;
        return text + ", " + fault_names[static_cast<int>(fault)] + " after " + std::to_string(after) +
               " bytes, then " + again_names[static_cast<int>(again)];
    }
};

std::string random_bytes(std::mt19937_64& random, std::size_t size) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    return data;
}

std::size_t pick(std::mt19937_64& random, std::size_t n) {
    return static_cast<std::size_t>(random() % n);
}

// The fault kind goes round with the seed, so that a few seeds in a row meet each kind; the rest is random.
Round make_round(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Round r;
    r.seed = seed;
    r.fault = static_cast<Fault>(seed % 5);
    r.ksync = pick(random, 2) == 0;
    r.push = pick(random, 2) == 0;
    r.ws = pick(random, 4) == 0;
    const mode_t modes[] = {0644, 0600, 0755, 0640, 0700};
    const auto when = [&] {
        return timespec{.tv_sec = 1'500'000'000 + static_cast<time_t>(pick(random, 200'000'000)),
                        .tv_nsec = static_cast<long>(pick(random, 1'000'000'000))};
    };
    // Files small and large (several chunks, so that a fault strikes within a file), one of them in a folder.
    r.tree.push_back({.path = "sub/", .mode = 0750});
    const std::size_t files = 2 + pick(random, 4);
    for (std::size_t i = 0; i < files; ++i) {
        const std::size_t kind = pick(random, 3);
        const std::size_t size = kind == 0   ? pick(random, 5'000)
                                 : kind == 1 ? 100'000 + pick(random, 900'000)
                                             : 1'000'000 + pick(random, 3'000'000);
        r.tree.push_back({.path = (i % 3 == 2 ? "sub/f" : "f") + std::to_string(i) + ".bin",
                          .content = random_bytes(random, size),
                          .mode = modes[pick(random, 5)],
                          .mtime = when()});
    }
    r.replaced = "replaced.bin";
    r.old_content = random_bytes(random, 500'000 + pick(random, 1'000'000));
    r.tree.push_back({.path = r.replaced,
                      .content = random_bytes(random, 500'000 + pick(random, 1'500'000)),
                      .mode = 0644,
                      .mtime = when()});

    if (r.ksync) {
        r.options = {"-a"};
        r.keeps_attributes = true;
        switch (pick(random, 4)) {
            case 0:
                r.replaces_atomically = true;
                break;
            case 1:
                r.options.push_back("--inplace");
                break;
            case 2:
                r.options.push_back("--partial");
                break;  // keeps an interrupted file in its place
            default:
                r.partial_dir = ".kyv-partial";
                r.options.push_back("--partial-dir=" + r.partial_dir);
                r.replaces_atomically = true;
        }
        r.again = pick(random, 2) == 0 ? Again::plain : Again::automatic;
    } else {
        r.options = {"-R"};
        if (pick(random, 2) == 0) {
            r.options.push_back("-p");
            r.keeps_attributes = true;
        }
        switch (pick(random, 3)) {
            case 0:
                break;  // in place
            case 1:
                r.options.insert(r.options.end(), {"--config-option", "AtomicLikeSaving yes RAND NONE"});
                r.replaces_atomically = true;
                break;
            default:
                r.options.insert(r.options.end(),
                                 {"--config-option", "AtomicLikeSaving yes .tmp NONE", "--overwrite-als-temp-file"});
                r.replaces_atomically = true;
        }
        r.again = static_cast<Again>(pick(random, 3));
    }
    std::uint64_t content = 0;
    for (const Entry& e : r.tree) content += e.content.size();
    // Mostly within the data; now and then early, in the login or the exchange of options.
    r.after = pick(random, 8) == 0 ? pick(random, 8'192) : pick(random, content);
    return r;
}

std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void put(const fs::path& top, const Entry& e) {
    const fs::path path = top / e.path;
    if (e.path.ends_with("/")) {
        fs::create_directories(path);
        ::chmod(path.c_str(), e.mode);
        return;
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << e.content;
    ::chmod(path.c_str(), e.mode);
    const timespec times[2] = {e.mtime, e.mtime};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A program of the build, started in the round's folder with its own HOME and system folder; the caller waits.
class Program {
  public:
    Program(const fs::path& folder, const std::string& name, std::vector<std::string> arguments, int number) {
        const char* bin = std::getenv("KYV_BIN");
        const std::string path = std::string(bin ? bin : ".") + "/" + name;
        out_ = folder / (".out" + std::to_string(number));
        err_ = folder / (".err" + std::to_string(number));
        // The environment is made before the spawn: the test's other threads may hold any lock meanwhile.
        std::vector<std::string> environment{"HOME=" + (folder / "home").string(),
                                             "KYV_SYSTEM_DIR=" + (folder / "sys").string()};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view v(*e);
            if (!v.starts_with("HOME=") && !v.starts_with("KYV_") && !v.starts_with("USERPROFILE="))
                environment.emplace_back(v);
        }
        std::vector<char*> envp;
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(name.c_str())};
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        pid_ = pid;
        // Signals go through a descriptor of the process, which never names another one once it has been reaped.
        if (pid_ > 0) handle_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    }
    ~Program() {
        if (handle_ >= 0) ::close(handle_);
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // The process's descriptor; -1 when the program could not start.
    int handle() const { return handle_; }
    static void signal(int handle, int number) {
        if (handle >= 0) ::syscall(SYS_pidfd_send_signal, handle, number, nullptr, 0);
    }

    struct Ended {
        bool hung = false;
        int signal = 0;  // the signal that ended it, else 0
        int status = -1;
        std::string err;
    };
    // Waits at most `limit`; a program still running then is killed and counts as hung.
    Ended wait(std::chrono::seconds limit) {
        Ended e;
        if (pid_ <= 0) return e;
        int status = 0;
        const auto deadline = Clock::now() + limit;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                e.hung = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (WIFEXITED(status)) e.status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
        e.err = content(err_);
        return e;
    }

  private:
    pid_t pid_ = -1;
    int handle_ = -1;
    fs::path out_, err_;
};

// Reads a file again and again while a copy runs and notes the first moment it held neither version.
class Watcher {
  public:
    Watcher(fs::path path, std::string old_version, std::string new_version)
        : path_(std::move(path)), old_(std::move(old_version)), new_(std::move(new_version)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const int fd = ::open(path_.c_str(), O_RDONLY);
                if (fd < 0) {
                    note("missing");
                    continue;
                }
                std::string data;
                char buffer[65536];
                for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) data.append(buffer, n);
                ::close(fd);
                ++reads_;
                if (data != old_ && data != new_)
                    note(std::to_string(data.size()) + " bytes that are neither version (old " +
                         std::to_string(old_.size()) + ", new " + std::to_string(new_.size()) + ")");
            }
        });
    }
    ~Watcher() {
        if (thread_.joinable()) stop();
    }
    // The first thing wrong that was seen, if any.
    std::optional<std::string> stop() {
        stop_ = true;
        thread_.join();
        return wrong_;
    }
    std::uint64_t reads() const { return reads_; }

  private:
    void note(const std::string& what) {
        if (!wrong_) wrong_ = what + " at read " + std::to_string(reads_);
    }
    fs::path path_;
    std::string old_, new_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> reads_{0};
    std::optional<std::string> wrong_;  // written by the thread, read after the join
    std::thread thread_;
};

class FaultRounds : public ::testing::Test {
  protected:
    static void remove_folder(const fs::path& folder) {
        std::error_code ignored;
        for (const auto& e : fs::recursive_directory_iterator(folder, ignored))
            fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder, ignored);
    }

    // Plays one round; each failure is reported with the round and what its runs said.
    void play(const Round& r) {
        std::string pattern = (fs::temp_directory_path() / "kyv-faults.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        const fs::path folder = pattern;
        bool failed = false;
        // The folder goes with the round, unless the round failed and KYV_FAULT_KEEP asks to keep it.
        struct Leave {
            const fs::path& folder;
            const bool& failed;
            ~Leave() {
                if (!failed || std::getenv("KYV_FAULT_KEEP") == nullptr) remove_folder(folder);
            }
        } leave{folder, failed};
        fs::create_directories(folder / "home");
        fs::create_directories(folder / "sys");
        fs::create_directories(folder / "server");
        std::string said = r.describe() + " in " + folder.string() + "\n";
        std::printf("%s", said.c_str());
        std::fflush(stdout);
        const auto fail = [&](const std::string& what) {
            failed = true;
            ADD_FAILURE() << r.describe() << ": " << what << "\n" << said;
        };

        const fs::path source = r.push ? folder / "src" : folder / "server/tree";
        fs::path destination = r.push ? folder / "server/copy" : folder / "copy";
        if (!r.ksync) {
            // kyv copies the folder into one that exists.
            fs::create_directories(destination);
            destination /= r.push ? "src" : "tree";
        }
        for (const Entry& e : r.tree) put(source, e);
        put(destination, Entry{.path = r.replaced, .content = r.old_content, .mode = 0644});

        std::vector<std::string> server_args{"--user", "alice", "--password", "pw", "--transport", r.ws ? "ws" : "tcp"};
        auto server = std::make_unique<test::ServerProcess>(folder / "server", server_args);
        ASSERT_NE(server->port, 0);
        const std::uint16_t port = server->port;
        TcpFaultRelay relay(port);

        // A run killed before its record was first written (it is flushed every second) leaves nothing to resume
        // from: the next run starts afresh.
        bool resume = false;
        const auto arguments = [&](bool again) {
            std::vector<std::string> a{"--password", "pw", "--config-option", "StrictHostKeyChecking no"};
            if (r.ws) a.push_back("--ws");
            a.insert(a.end(), r.options.begin(), r.options.end());
            const std::string keys = r.ksync ? "AutoRerun" : "AutoResume";
            if (r.again == Again::automatic) {
                a.insert(a.end(), {r.ksync ? "--auto-rerun" : "--auto-resume", "--config-option",
                                   keys + "TrialInterval 0", "--config-option", keys + "Trials 3"});
            }
            if (again && resume) a.insert(a.end(), {"-r", "_kyv.in"});
            const std::string at = std::string("alice@") + TcpFaultRelay::address + ":" + std::to_string(port) + ":";
            if (r.push) {
                a.insert(a.end(), {r.ksync ? "src/" : "src", at + "copy"});
            } else {
                a.insert(a.end(), {at + (r.ksync ? "tree/" : "tree"), "copy"});
            }
            return a;
        };
        const std::string program = r.ksync ? "ksync" : "kyv";
        const auto record = [&](int n, const Program::Ended& e) {
            said += "run " + std::to_string(n) + ": " +
                    (e.hung          ? std::string("hung")
                     : e.signal != 0 ? "signal " + std::to_string(e.signal)
                                     : "exit " + std::to_string(e.status)) +
                    "\n" + e.err;
        };

        std::optional<Watcher> watcher;
        if (r.replaces_atomically) {
            const auto fresh =
                std::find_if(r.tree.begin(), r.tree.end(), [&](const Entry& e) { return e.path == r.replaced; });
            watcher.emplace(destination / r.replaced, r.old_content, fresh->content);
        }

        // The run that meets the fault. A killed server is started again at once on its port, as a service would
        // be, so that a program that retries by itself finds it back.
        // The relay's thread may strike before the spawn has returned: it waits for the process's descriptor.
        constexpr int not_yet = -2;
        std::atomic<int> child{not_yet};
        const auto signal_child = [&](int number) {
            child.wait(not_yet);
            Program::signal(child, number);
        };
        std::unique_ptr<test::ServerProcess> restarted;
        server_args.insert(server_args.end(), {"--port", std::to_string(port)});
        TcpFaultRelay::Fault fault{.way = r.push ? TcpFaultRelay::Way::to_server : TcpFaultRelay::Way::to_client,
                                   .after = r.after};
        switch (r.fault) {
            case Fault::cut:
                fault.cut = TcpFaultRelay::Cut::close;
                break;
            case Fault::reset:
                fault.cut = TcpFaultRelay::Cut::reset;
                break;
            case Fault::kill_client:
                fault.other = [&] { signal_child(SIGKILL); };
                break;
            case Fault::interrupt_client:
                fault.other = [&] { signal_child(SIGINT); };
                break;
            case Fault::kill_server:
                fault.other = [&] {
                    server->kill_now();
                    restarted = std::make_unique<test::ServerProcess>(folder / "server", server_args);
                };
                break;
        }
        relay.arm(fault);
        Program running(folder, program, arguments(false), 0);
        child = running.handle();
        child.notify_all();
        Program::Ended first = running.wait(run_limit);
        record(0, first);
        relay.disarm();
        bool done = first.status == 0;
        if (first.hung) fail("the run hung");
        if (!relay.fired()) {
            fail("the fault never struck");
        } else if (done && r.again != Again::automatic) {
            fail("the interrupted run exited 0");
        } else if (r.fault == Fault::interrupt_client &&
                   (first.signal != 0 || (first.status != (r.ksync ? 255 : 99)))) {
            fail("the interrupted run did not end as aborted");
        }
        if (restarted) {
            // The program ended after the fault had run to its end: the relay's thread is done with the server.
            server = std::move(restarted);
            ASSERT_EQ(server->port, port);
        }

        // Then again, until a run succeeds.
        for (int n = 1; !done && n <= reruns; ++n) {
            if (r.again == Again::resume && content(folder / "_kyv.out").starts_with("SRC")) {
                fs::rename(folder / "_kyv.out", folder / "_kyv.in");
                resume = true;
            }
            Program again(folder, program, arguments(true), n);
            const Program::Ended e = again.wait(run_limit);
            record(n, e);
            if (e.hung) fail("run " + std::to_string(n) + " hung");
            done = e.status == 0;
        }
        if (watcher) {
            if (const auto wrong = watcher->stop()) fail("the replaced file held " + *wrong);
        }
        if (!done) {
            fail("no run succeeded");
            return;
        }
        compare(r, destination, fail);

        // Every session that the server (the one still running) began has ended.
        for (const std::string& line : server->lines_with(" hello")) {
            const std::string session = line.substr(0, line.find(" hello"));
            if (server->wait_for(session + " end").empty()) fail(session + " never ended");
        }
    }

    template <class Fail>
    static void compare(const Round& r, const fs::path& destination, const Fail& fail) {
        std::map<std::string, const Entry*> wanted;
        for (const Entry& e : r.tree) {
            wanted[e.path.ends_with("/") ? e.path.substr(0, e.path.size() - 1) : e.path] = &e;
        }
        for (const auto& [path, e] : wanted) {
            struct stat s {};
            if (::lstat((destination / path).c_str(), &s) != 0) {
                fail(path + " is missing");
                continue;
            }
            if (!e->path.ends_with("/") && content(destination / path) != e->content) fail(path + " differs");
            if (r.keeps_attributes && (s.st_mode & 07777) != e->mode)
                fail(path + " has mode " + std::to_string(s.st_mode & 07777));
            if (r.keeps_attributes && !e->path.ends_with("/") &&
                (s.st_mtim.tv_sec != e->mtime.tv_sec || s.st_mtim.tv_nsec != e->mtime.tv_nsec))
                fail(path + " has another modification time");
        }
        for (const auto& e : fs::recursive_directory_iterator(destination)) {
            const std::string path = fs::relative(e.path(), destination).string();
            if (wanted.contains(path)) continue;
            // A receiver killed outright leaves its temporary files (named after the file they stand for) and its
            // partial folder.
            const std::string name = e.path().filename().string();
            bool temporary = !r.partial_dir.empty() && path.find(r.partial_dir) != std::string::npos;
            for (const auto& [other, entry] : wanted)
                temporary =
                    temporary || (other != path && fs::path(other).parent_path() == fs::path(path).parent_path() &&
                                  name.find(fs::path(other).filename().string()) != std::string::npos);
            if (!(r.receiver_killed() && temporary)) fail(path + " is left in the destination");
        }
    }
};

std::uint64_t from_environment(const char* name, std::uint64_t otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::stoull(text) : otherwise;
}

TEST_F(FaultRounds, TheDestinationEndsEqualAfterEachFault) {
    const std::uint64_t first = from_environment("KYV_FAULT_SEED", 1);
    const std::uint64_t rounds = from_environment("KYV_FAULT_ROUNDS", 6);
    for (std::uint64_t seed = first; seed < first + rounds; ++seed) play(make_round(seed));
}

// Rounds that once failed, with what they found.
TEST_F(FaultRounds, SeedsThatFoundFaults) {
    const struct {
        std::uint64_t seed;
        const char* found;
    } rows[] = {
        {3, "kyv pull: an interrupt while the last data arrived was lost, and the run exited 0"},
        {28,
         "ksync pull with --auto-rerun: the same, with the retry loop; later, a file still in flight at the interrupt "
         "ended the run as unfinished, exit 23"},
        {5, "ksync push with --partial-dir: the emptied partial folder stayed in the destination"},
        {46, "ksync pull with --partial-dir: the same on this side"},
        {32,
         "kyv --overwrite-als-temp-file never reached the receiver: a killed run's temporary file blocked every "
         "later run"},
        {252,
         "kyv push over ws, the client killed during the upgrade: the server took the session's closed socket for "
         "its addresses and died, and the retries met no server"},
        {399, "ksync push, the server killed while files were negotiated: the digest calculator kept waiting"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.found);
        play(make_round(row.seed));
    }
}

}  // namespace
}  // namespace kyv::testing
