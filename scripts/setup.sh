#!/usr/bin/env bash
# Installs what the project needs (Debian packages) and builds it into build/.
# Safe to run again: packages already present are not fetched twice.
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
