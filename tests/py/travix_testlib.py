"""Shared helpers of the Python tests: program paths and the namespace guard."""
import os

BIN_DIR = os.environ.get(
    "TRAVIX_BIN_DIR",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "bin"))


def program(name):
    return os.path.join(BIN_DIR, name)


def in_private_netns():
    """True when running in a network namespace other than process 1's."""
    try:
        return os.stat("/proc/self/ns/net").st_ino != os.stat("/proc/1/ns/net").st_ino
    except OSError:
        return False
