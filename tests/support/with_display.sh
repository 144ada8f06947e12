#!/bin/sh
# Runs a command on a virtual X display of its own, then ends the display.
#
#   with_display.sh [-s "SERVER ARGS"] COMMAND [ARG...]
#
# Xvfb picks a free number itself (-displayfd), so runs started together never reach for the same one
# (xvfb-run -a only looks for a lock file, and two runs can both take it). -noreset keeps the server as
# it is when its last client leaves: a reset refuses the connections that arrive meanwhile, and a test
# that starts one program after another would fail by chance.
set -eu

server_args="-screen 0 1920x1080x24"
if [ "${1:-}" = "-s" ]; then
  server_args=$2
  shift 2
fi
[ "$#" -gt 0 ] || { echo "with_display.sh: no command" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/vornix-display-XXXXXX")
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# shellcheck disable=SC2086 # the server arguments are words on purpose
Xvfb -displayfd 3 -noreset -nolisten tcp $server_args 3>"$dir/number" 2>"$dir/server.log" </dev/null &
xvfb=$!

# The number arrives once the server accepts connections.
waited=0
until grep -q . "$dir/number" 2>/dev/null; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$waited" -ge 300 ]; then
    echo "with_display.sh: Xvfb did not start" >&2
    cat "$dir/server.log" >&2 || true
    exit 1
  fi
  sleep 0.1
  waited=$((waited + 1))
done
DISPLAY=:$(head -n 1 "$dir/number")
export DISPLAY
unset XAUTHORITY

status=0
"$@" || status=$?
exit "$status"
