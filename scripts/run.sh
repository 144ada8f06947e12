#!/usr/bin/env bash
# Installs what building and running need (not the test laboratory), builds the application and starts it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/setup.sh --run
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vornix-ccache}"
# Paths inside the checkout count as relative, so a fresh clone elsewhere reuses the cache.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
cmake --preset run
cmake --build --preset run -j "$(nproc)"
# vornix:// links open this build (a running window receives them).
bash scripts/register-protocol.sh build/run/app/bin/vornix || echo "run: vornix:// links are not registered" >&2
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && " $* " != *" --no-window "* ]]; then
  cat >&2 <<'EOT'
run: Vornix is built (build/run/app/bin/vornix) but this session has no display to show its window.
     Start it from a desktop session, or on a machine without one:
       xvfb-run -a scripts/run.sh                      the window on a virtual display (apt install xvfb)
       scripts/run.sh --test-bridge --no-window        no window; open the printed 127.0.0.1 address in a browser
EOT
  exit 2
fi
exec build/run/app/bin/vornix "$@"
