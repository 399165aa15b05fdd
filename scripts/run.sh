#!/usr/bin/env bash
# Installs what is missing, builds, and starts Tessaly: the window when there is a display,
# the headless runner (address, QR code and pairing codes on the terminal) otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec build/src/app/tessaly --headless "$@"
fi
exec build/src/app/tessaly "$@"
