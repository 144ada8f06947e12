#!/usr/bin/env bash
# Installs what building and running need (not the test laboratory), builds the application and starts it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/setup.sh --run
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vornix-ccache}"
# Paths inside the checkout count as relative, so a fresh clone elsewhere reuses the cache.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
# A tree scripts/test.sh configured holds the same program (its libraries are built the same way): only the
# programs are brought up to date there, instead of compiling a second tree.
if [[ -f build/dev/CMakeCache.txt ]]; then
  tree=build/dev
  echo "run: using build/dev, the tree of scripts/test.sh; bringing its programs up to date" >&2
  cmake --build --preset dev -j "$(nproc)" --target vornix vornix-cli vornix-updater
else
  tree=build/run
  cmake --preset run
  cmake --build --preset run -j "$(nproc)"
fi
# vornix:// links open this build (a running window receives them).
bash scripts/register-protocol.sh "$tree/app/bin/vornix" || echo "run: vornix:// links are not registered" >&2
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && " $* " != *" --no-window "* ]]; then
  cat >&2 <<EOT
run: Vornix is built ($tree/app/bin/vornix) but this session has no display to show its window.
     Start it from a desktop session, or on a machine without one:
       xvfb-run -a scripts/run.sh                      the window on a virtual display (apt install xvfb)
       scripts/run.sh --test-bridge --no-window        no window; open the printed 127.0.0.1 address in a browser
EOT
  exit 2
fi
exec "$tree/app/bin/vornix" "$@"
