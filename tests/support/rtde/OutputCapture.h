#pragma once

// Redirects standard output or standard error (the descriptor) into an
// anonymous in-memory file for the capture's lifetime, so a test can wait for
// lines written by another thread.

#include "common/Socket.h"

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
    const int target_;       // the descriptor redirected
    FileDescriptor saved_;   // what it was
    FileDescriptor memory_;  // the in-memory file
};

} // namespace travix::test
