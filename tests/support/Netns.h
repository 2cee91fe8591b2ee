#pragma once

namespace travix::test {

// True when this process runs in a network namespace other than the one of
// process 1, i.e. one made for the tests. Tests that send broadcasts or to any
// address outside 127.0.0.0/8 skip themselves unless this holds.
bool inPrivateNetns();

} // namespace travix::test
