/*
 * Redirects a descriptor into an in-memory file: the constructor saves a duplicate of the
 * descriptor and points it at the file, text rereads the file from the start, and the destructor
 * points the descriptor back.
 */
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

OutputCapture::OutputCapture(int fd) : target_(fd)
{
    // Flushing first keeps stdio output buffered before the capture out of it.
    flushStreams();
    saved_.reset(dup(target_));
    memory_.reset(memfd_create("travix-output", MFD_CLOEXEC));
    if (saved_.valid() && memory_.valid()) {
        dup2(memory_.get(), target_);
    }
}

OutputCapture::~OutputCapture()
{
    flushStreams();
    if (saved_.valid()) {
        dup2(saved_.get(), target_);
    }
}

std::string OutputCapture::text() const
{
    flushStreams();
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t count = pread(memory_.get(), buffer, sizeof buffer, offset);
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
    // Restarting at at + 1 counts overlapping matches: "aa" is found twice in "aaa".
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

} // namespace travix::test
