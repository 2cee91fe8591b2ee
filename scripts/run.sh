#!/usr/bin/env bash
# Sets everything up and runs the system: virtual-plc and travix-daemon side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
echo "Built build/bin/virtual-plc and build/bin/travix-daemon."
exec build/bin/travix-daemon
