// Standard input from a pipe for one test; the text given is waiting in it.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace kyv_test {

class PipedInput {
  public:
    explicit PipedInput(const std::string& text) {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        writer_ = fds[1];
    }
    void close_writer() {
        ::close(writer_);
        writer_ = -1;
    }
    PipedInput(const PipedInput&) = delete;
    PipedInput& operator=(const PipedInput&) = delete;
    ~PipedInput() {
        if (writer_ >= 0) ::close(writer_);
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }

  private:
    int saved_ = -1;
    int writer_ = -1;
};

}  // namespace kyv_test
