#include "support/rtde/OutputCapture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

namespace travix::test {

namespace {
void flushStreams()
{
    std::fflush(stdout);
    std::fflush(stderr);
}
} // namespace

OutputCapture::OutputCapture(int fd) : fd_(fd)
{
    flushStreams();
    savedFd_ = dup(fd_);
    memoryFd_ = memfd_create("travix-output", MFD_CLOEXEC);
    if (savedFd_ >= 0 && memoryFd_ >= 0) {
        dup2(memoryFd_, fd_);
    }
}

OutputCapture::~OutputCapture()
{
    flushStreams();
    if (savedFd_ >= 0) {
        dup2(savedFd_, fd_);
        close(savedFd_);
    }
    if (memoryFd_ >= 0) {
        close(memoryFd_);
    }
}

std::string OutputCapture::text() const
{
    flushStreams();
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t count = pread(memoryFd_, buffer, sizeof buffer, offset);
        if (count <= 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(count));
        offset += count;
    }
}

int OutputCapture::count(const std::string& needle) const
{
    const std::string all = text();
    int found = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

} // namespace travix::test
