#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, in build-fuzz/) and runs each for SECONDS (default
# 60) from its seed corpus fuzz/corpus/<target>/, one after the other, inside a
# private network and mount namespace (loopback only; the system log is out of
# reach, so error lines of the code under test go nowhere). New inputs collect in
# build-fuzz/corpus/<target>/, findings in build-fuzz/artifacts/, each run's
# output in build-fuzz/logs/<target>.log. Prints every target's executions;
# exits non-zero when any target found something.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]     (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--inside" ]; then
  shift
  seconds=$1
  shift
  ip link set lo up
  if [ -e /dev/log ]; then mount --bind /dev/null /dev/log || echo "(system log stays reachable)"; fi
  failed=0
  for name in "$@"; do
    mkdir -p "build-fuzz/corpus/$name" build-fuzz/artifacts build-fuzz/logs
    log="build-fuzz/logs/$name.log"
    # stdout and stderr of the code under test are closed; libFuzzer and the
    # sanitizers still report.
    if build-fuzz/bin/"$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
         -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$name-" \
         "build-fuzz/corpus/$name" "fuzz/corpus/$name" >"$log" 2>&1; then
      result=ok
    else
      result=FAILED
      failed=1
    fi
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    printf '%-28s %-6s %12s executions in %s s\n' "$name" "$result" "${execs:-?}" "$seconds"
    if [ "$result" = FAILED ]; then
      tail -n 60 "$log"
    fi
  done
  exit "$failed"
fi

seconds=${1:-60}
shift || true

bash scripts/install-packages.sh clang libclang-rt-dev
bash scripts/setup.sh >/dev/null
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_TESTING=OFF -DTRAVIX_FUZZ=ON -DTRAVIX_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

if [ "$(id -u)" -eq 0 ]; then
  exec unshare --net --mount -- bash "$0" --inside "$seconds" "${targets[@]}"
else
  exec unshare --map-root-user --net --mount -- bash "$0" --inside "$seconds" "${targets[@]}"
fi
