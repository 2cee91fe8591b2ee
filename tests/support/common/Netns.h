#pragma once

namespace travix::test {

// True when this process runs in a network namespace made by
// scripts/in-netns.sh: it holds nothing but loopback and the test veth pair
// (tvx0, tvx1), so nothing sent there leaves it. Tests that send broadcasts or
// to any address outside 127.0.0.0/8 skip themselves unless this holds.
bool inPrivateNetns();

} // namespace travix::test
