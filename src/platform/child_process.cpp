/*
 * Starts a program with posix_spawnp and lets the parent read its joined output and collect its
 * exit status. Read to the end before wait(): a child that fills the pipe blocks until someone
 * reads. Once status_ is set the child counts as reaped, so wait() repeats the stored value and
 * kill() sends nothing to a pid that may be reused.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace ivra::platform {

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& working_dir) {
    if (arguments.empty()) throw std::system_error(EINVAL, std::generic_category(), "no program");
    int ends[2];
    // Close-on-exec keeps the original ends out of the new program; the dup2 copies on 1 and 2
    // stay open.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int error = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    // The write end is closed next on either outcome, since read() would never report the end
    // while the parent held it.
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    // The destructor does not run after a throwing constructor, so the read end is closed here.
    if (error != 0) {
        ::close(ends[0]);
        throw std::system_error(error, std::generic_category(), "spawn");
    }
    output_ = ends[0];
}

ChildProcess::~ChildProcess() {
    if (!status_) kill();
    if (output_ >= 0) ::close(output_);
}

std::size_t ChildProcess::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(output_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
    }
}

int ChildProcess::wait() {
    if (status_) return *status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) {
            status_ = 255;
            return *status_;
        }
    }
    // A child ended by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
}

void ChildProcess::kill() {
    // A pid of -1 would signal every process that the caller may signal.
    if (status_ || pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait();
}

}  // namespace ivra::platform
