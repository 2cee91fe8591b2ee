"""Shared helpers of the Python tests: program paths and the namespace guard."""
import os

BIN_DIR = os.environ.get(
    "TRAVIX_BIN_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "bin"))

# Interfaces of the namespaces made by scripts/in-netns.sh.
TEST_INTERFACES = {"lo", "tvx0", "tvx1"}


def program(name):
    return os.path.join(BIN_DIR, name)


def interfaces():
    """Names of the network interfaces of this process's namespace."""
    with open("/proc/self/net/dev") as f:
        return {line.split(":")[0].strip() for line in f.readlines()[2:]}


def in_private_netns():
    """True when running in a namespace made by scripts/in-netns.sh: it holds
    nothing but loopback and the test veth pair, so nothing sent leaves it."""
    try:
        names = interfaces()
    except OSError:
        return False
    return "tvx0" in names and names <= TEST_INTERFACES


def cpu_seconds(pid):
    """User and system CPU time a process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
