#!/usr/bin/env bash
# Builds both programs and the tests as 32-bit x86 (i386) programs with
# Debian's own compiler and libraries, then runs the whole suite with them:
# the controller's architecture, where `long` and `time_t` are 32 bits wide.
# It all happens inside the project's i386 Debian root (scripts/i386-root.sh;
# made on first use, kept in .i386/), through the same scripts/test.sh as on
# the build machine, so every test runs in a network namespace of its own.
# The suite runs twice: with the shipped build (build/, doubles in SSE2) and
# with doubles in the x87 unit (build-x87/, Debian's i386 baseline), since the
# code must compute the same either way. Needs root. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bash scripts/i386-root.sh bash -c '
set -euo pipefail
echo "(II) i386 suite, doubles in SSE2 (the shipped build)"
bash scripts/test.sh "$@"
echo "(II) i386 suite, doubles in the x87 unit"
cmake -S . -B build-x87 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAVIX_SSE2_MATH=OFF >/dev/null
cmake --build build-x87 -j2
exec bash scripts/in-netns.sh ctest --test-dir build-x87 --output-on-failure -j2 "$@"
' bash "$@"
