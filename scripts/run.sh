#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vornix-ccache}"
cmake --preset dev
cmake --build --preset dev -j "$(nproc)"
exec build/dev/app/bin/vornix "$@"
