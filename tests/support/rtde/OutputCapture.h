#pragma once

// Redirects standard output or standard error (the descriptor) into an
// anonymous in-memory file for the capture's lifetime, so a test can wait for
// lines written by another thread.

#include <string>

namespace travix::test {

class OutputCapture {
public:
    explicit OutputCapture(int fd);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Everything written so far.
    std::string text() const;
    // How often `needle` occurs in it.
    int count(const std::string& needle) const;

private:
    int fd_;
    int savedFd_ = -1;
    int memoryFd_ = -1;
};

} // namespace travix::test
