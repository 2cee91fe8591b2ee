/*
 * Reads the interface table in /proc/self/net/dev and accepts the namespace only when every
 * interface is lo, tvx0 or tvx1 and tvx0 is among them.
 */
#include "support/common/Netns.h"

#include <fstream>
#include <set>
#include <string>

namespace travix::test {

bool inPrivateNetns()
{
    std::ifstream dev("/proc/self/net/dev");
    if (!dev) {
        return false;
    }
    const std::set<std::string> allowed{"lo", "tvx0", "tvx1"};
    std::string line;
    // The first two lines of the table are headers.
    std::getline(dev, line);
    std::getline(dev, line);
    bool sawVeth = false;
    while (std::getline(dev, line)) {
        const auto colon = line.find(':');
        const auto start = line.find_first_not_of(' ');
        // A line without a name before its colon is not understood, and the answer is then no.
        if (colon == std::string::npos || start == std::string::npos || start > colon) {
            return false;
        }
        const std::string name = line.substr(start, colon - start);
        if (!allowed.count(name)) {
            return false;
        }
        sawVeth = sawVeth || name == "tvx0";
    }
    return sawVeth;
}

} // namespace travix::test
