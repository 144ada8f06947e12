#!/bin/sh
# The program's log on standard error by level, as a terminal or the journal gets it: a headless start (no
# display, so the foreground probe has no X11) tells that at VORNIX_LOG=info and keeps quiet at the default
# level; no level prints a Windows facility's name.
# Usage: log_levels.sh PROGRAM
set -eu
program=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vornix-log-levels-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- stderr"; cat "$work/err" 2>/dev/null || true
  exit 1
}

# One headless start with VORNIX_LOG=$1 (empty: unset), ended by SIGTERM once its interface is served.
start() {
  home=$work/home-$1
  mkdir -p "$home/.local/share" "$home/.local/state" "$home/.config" "$home/.cache" "$home/run" "$work/tmp"
  chmod 700 "$home/run"
  printf 'pcm.!default { type null }\n' >"$home/.asoundrc"
  (
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    if [ -n "$1" ]; then export VORNIX_LOG="$1"; else unset VORNIX_LOG; fi
    export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/.local/state" \
      XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TMPDIR="$work/tmp" \
      VORNIX_E2E=1 VORNIX_TEST_NO_IDLE_CLASS=1
    exec "$program" --test-bridge --no-window >"$work/out" 2>"$work/err"
  ) &
  pid=$!
  waited=0
  until grep -q '^vornix-test-bridge ' "$work/out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || fail "the program ended before serving its interface (VORNIX_LOG=$1)"
    [ "$waited" -lt 1200 ] || fail "no interface after 120 s (VORNIX_LOG=$1)"
    sleep 0.1
    waited=$((waited + 1))
  done
  # The foreground probe runs at the end of the start; its line reaches the log file at every level.
  waited=0
  until grep -rqsF "INFO (foreground)" "$home/.local/share"; do
    kill -0 "$pid" 2>/dev/null || fail "the program ended early (VORNIX_LOG=$1)"
    [ "$waited" -lt 600 ] || fail "the foreground probe's line never reached the log file (VORNIX_LOG=$1)"
    sleep 0.1
    waited=$((waited + 1))
  done
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || fail "exit $status after SIGTERM (VORNIX_LOG=$1)"
}

line="vornix: INFO (foreground): sin pantalla X11 (_NET_ACTIVE_WINDOW): no se sigue el programa en primer plano"
start info
grep -qxF "$line" "$work/err" || fail "no information line at VORNIX_LOG=info"
if grep -qiE 'SetWinEventHook|wasapi|DPAPI' "$work/err"; then fail "Windows words at VORNIX_LOG=info"; fi
cp "$work/err" "$work/info.err"
start ""
if grep -qF "(foreground)" "$work/err"; then fail "an information line at the default level"; fi
if grep -qiE 'SetWinEventHook|wasapi|DPAPI' "$work/err"; then fail "Windows words at the default level"; fi
start bogus
grep -qxF "vornix: VORNIX_LOG=bogus no es debug, info ni warn; se usa warn" "$work/err" || fail "an unknown level is not told"
echo "ok"
