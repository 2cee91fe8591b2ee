#!/usr/bin/env bash
# Sets everything up, then runs the whole test suite inside a private network
# namespace: no test can reach another host, and the programs' fixed ports
# collide with nothing running on this machine. Extra arguments go to ctest
# (for example: -R Protocol).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The browser of the live page's test: Debian's chromium (a test tool never
# downloads one of its own).
[ "${TRAVIX_PAGE:-on}" = off ] || bash scripts/install-packages.sh chromium
exec bash scripts/in-netns.sh ctest --test-dir build --output-on-failure -j2 "$@"
