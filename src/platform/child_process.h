// A child process run from an argument vector, never through a shell, in a given working folder, its standard
// output and standard error joined into one pipe that the parent reads. Standard input is /dev/null.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ivra::platform {

class ChildProcess {
  public:
    // Starts `arguments[0]`, looked up on PATH. A failure to start: std::system_error.
    ChildProcess(const std::vector<std::string>& arguments, const std::string& working_dir);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Up to `size` bytes of output; 0 at its end. A signal does not end the read.
    std::size_t read(char* buffer, std::size_t size);
    // Waits for the child: its exit status, or 128 plus the signal that ended it.
    int wait();
    // Ends the child at once and reaps it.
    void kill();

  private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::optional<int> status_;
};

}  // namespace ivra::platform
