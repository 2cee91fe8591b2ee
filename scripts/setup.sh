#!/usr/bin/env bash
# Installs what the project needs (Debian packages, the live page's npm
# packages) and builds it into build/. Safe to run again: packages already
# present are not fetched twice. TRAVIX_PAGE=off leaves the live page out (the
# i386 build root, which builds the controller's programs only).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake make pkg-config libxmlrpc-c++8-dev libmodbus-dev libgtest-dev
          python3 iproute2 util-linux procps gnuplot-nox busybox)
# Real HTTP and XML-RPC clients of the interop test (tests/py/test_daemon_interop.py):
# Java's HttpURLConnection, curl, ApacheBench, Ruby's XML-RPC client.
packages+=(default-jdk-headless curl apache2-utils ruby ruby-xmlrpc)
bash scripts/install-packages.sh "${packages[@]}"

# The controller build (32-bit x86) links its programs statically, and Debian
# ships no static libmodbus: it is built from Debian's source package.
if [ "$(dpkg --print-architecture)" = i386 ]; then
  bash scripts/libmodbus-static.sh
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
[ "${TRAVIX_PAGE:-on}" = off ] || bash scripts/setup-page.sh
