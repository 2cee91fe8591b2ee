#!/usr/bin/env bash
# Builds both programs and the tests as 32-bit x86 (i386) programs with
# Debian's own compiler and libraries, then runs the whole suite with them:
# the target controller's architecture, where `long` and `time_t` are 32 bits
# wide and doubles are computed in the x87 unit. It all happens inside the
# project's i386 Debian root (see scripts/i386-root.sh; made on first use),
# through the same scripts/test.sh as on the build machine, so every test runs
# in a network namespace of its own. Needs root. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/i386-root.sh bash scripts/test.sh "$@"
