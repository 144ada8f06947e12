#!/usr/bin/env bash
# Installs what is missing (the build, the program and the test laboratory), builds everything and runs every test.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

bash scripts/setup.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/vornix-ccache}"
# Paths inside the checkout count as relative, so a fresh clone elsewhere reuses the cache.
export CCACHE_BASEDIR="$here" CCACHE_NOHASHDIR=true
jobs=$(nproc)
cmake --preset dev
# The benchmarks are compiled too, so a change that breaks one is seen here; they run only when asked.
cmake --build --preset dev -j "$jobs" --target all benchmarks
ctest --preset dev -j "$jobs"
