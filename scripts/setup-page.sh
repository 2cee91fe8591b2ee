#!/usr/bin/env bash
# Installs what the cell's live page (cellpage/) needs: Node.js and npm from
# Debian when the machine has no npm, then the page's npm packages into
# cellpage/node_modules exactly as cellpage/package-lock.json records them
# (uPlot, which the page server serves; playwright-core, which drives Debian's
# chromium in the browser test). Safe to run again: nothing is fetched while
# node_modules matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v npm >/dev/null || bash scripts/install-packages.sh nodejs npm
cd cellpage
if ! cmp -s package-lock.json node_modules/.travix-installed-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.travix-installed-lock
fi
