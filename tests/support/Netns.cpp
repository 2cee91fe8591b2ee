/*
 * Compares the inode and device of this process's network namespace with those of process 1,
 * reporting false when either cannot be read.
 */
#include "support/Netns.h"

#include <sys/stat.h>

namespace travix::test {

bool inPrivateNetns()
{
    struct stat self{}, init{};
    if (stat("/proc/self/ns/net", &self) != 0 || stat("/proc/1/ns/net", &init) != 0) {
        return false;
    }
    return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
}

} // namespace travix::test
