#!/bin/sh
# One data folder, one running program: a second headless start over the same data folder through
# another state folder (another XDG_STATE_HOME) finds the data folder's lock, says so and gives way with
# exit code 0, while the first runs on; the folders the start made under the data folder are the user's
# alone (checked by find, not by the program).
# Usage: one_data_folder.sh PROGRAM
set -eu
program=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vornix-one-data-XXXXXX")
first=
second=
cleanup() {
  for p in $first $second; do
    if kill -0 "$p" 2>/dev/null; then kill -KILL "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for n in first second; do
    echo "--- $n stderr"; cat "$work/$n.err" 2>/dev/null || true
  done
  exit 1
}

home=$work/home
mkdir -p "$home/.local/share" "$home/state-a" "$home/state-b" "$home/.config" "$home/.cache" "$home/run" "$work/tmp"
chmod 700 "$home/run"
printf 'pcm.!default { type null }\n' >"$home/.asoundrc"
data=$home/.local/share/com.lumdo.vornix

# A headless start with its own state folder; its output in $work/$1.out and .err.
start() {
  (
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS VORNIX_LOG
    export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_STATE_HOME="$home/$2" \
      XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" TMPDIR="$work/tmp" \
      VORNIX_E2E=1 VORNIX_TEST_NO_IDLE_CLASS=1
    exec "$program" --test-bridge --no-window >"$work/$1.out" 2>"$work/$1.err"
  ) &
}

start first state-a
first=$!
waited=0
until grep -q '^vornix-test-bridge ' "$work/first.out" 2>/dev/null; do
  kill -0 "$first" 2>/dev/null || fail "the first start ended before serving its interface"
  [ "$waited" -lt 1200 ] || fail "no interface after 120 s"
  sleep 0.1
  waited=$((waited + 1))
done

start second state-b
second=$!
waited=0
while kill -0 "$second" 2>/dev/null; do
  if grep -q '^vornix-test-bridge ' "$work/second.out" 2>/dev/null; then fail "a second program runs on the same data folder"; fi
  [ "$waited" -lt 600 ] || fail "the second start neither gave way nor ran after 60 s"
  sleep 0.1
  waited=$((waited + 1))
done
status=0
wait "$second" || status=$?
second=
[ "$status" -eq 0 ] || fail "the second start ended with $status"
grep -qF "vornix: la carpeta de datos $data ya la usa otra instancia de Vornix (proceso $first)" "$work/second.err" ||
  fail "the second start did not say why it gave way"
kill -0 "$first" 2>/dev/null || fail "the first start ended"

loose=$(find "$data" -type d -perm /077 -print)
[ -z "$loose" ] || fail "folders under the data folder open to others: $loose"

kill -TERM "$first"
status=0
wait "$first" || status=$?
first=
[ "$status" -eq 0 ] || fail "exit $status after SIGTERM"
echo "ok"
