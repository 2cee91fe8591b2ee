#!/usr/bin/env bash
# Builds the project with sanitizers, each in a build directory of its own, and
# runs tests against that build inside a private network namespace:
#   asan  AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer
#         (build-asan/): the whole suite;
#   tsan  ThreadSanitizer (build-tsan/): the tests that exercise threads, those
#         with the CTest label "threads" (tests/CMakeLists.txt: XML-RPC under
#         concurrent calls, the robot state thread, the network scanner, the
#         virtual PLC's worker, the links' gates and workers with the stop's
#         path, the CMMT reconnect thread).
# Every program stops at its first report, which fails its test. Suppressions
# (scripts/sanitizers/*.supp) may only cover libraries outside the project,
# each with its reason; none are needed at present. Extra arguments after the kinds go to ctest.
#
#   bash scripts/test-sanitizers.sh [asan] [tsan] [-- CTEST-ARGS...]   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."

kinds=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  kinds+=("$1")
  shift
done
[ "${1:-}" != "--" ] || shift
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)

bash scripts/setup.sh >/dev/null
supp="$PWD/scripts/sanitizers"

build() { # build dir, sanitizers
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAVIX_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j"$(nproc)"
}

for kind in "${kinds[@]}"; do
  case "$kind" in
  asan)
    build build-asan address,undefined
    ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
      bash scripts/in-netns.sh ctest --test-dir build-asan --output-on-failure -j2 "$@"
    ;;
  tsan)
    build build-tsan thread
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0" \
      bash scripts/in-netns.sh ctest --test-dir build-tsan --output-on-failure -j2 -L threads "$@"
    ;;
  *)
    echo "unknown kind: $kind (asan or tsan)" >&2
    exit 2
    ;;
  esac
done
