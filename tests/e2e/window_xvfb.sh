#!/bin/sh
# One run of the real window under Xvfb: start the program on a temporary home, wait until the window
# shows the rendered front-end, keep a screenshot, close the window as a window manager would and
# expect a clean exit.
#
#   window_xvfb.sh APP X11_HELPER ARTIFACTS_DIR
# Always runs itself under its own xvfb-run, never on the desktop it was started from.
set -eu

app=$1
helper=$2
artifacts=$3

if [ -z "${VORNIX_XVFB_INNER:-}" ]; then
  VORNIX_XVFB_INNER=1 exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$0" "$@"
fi

mkdir -p "$artifacts"
home=$(mktemp -d "${TMPDIR:-/tmp}/vornix-xvfb-home-XXXXXX")
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  # WebKit's page process can outlive the program for a moment and still write its shader cache.
  tries=0
  until rm -rf "$home" 2>/dev/null; do
    [ "$tries" -lt 50 ] || { rm -rf "$home"; break; }
    sleep 0.1
    tries=$((tries + 1))
  done
}
trap cleanup EXIT INT TERM

mkdir -p "$home/.local/share" "$home/.local/state" "$home/.config" "$home/.cache" "$home/Music"
mkdir -m 0700 "$home/.runtime"
log="$artifacts/app.log"

HOME=$home XDG_DATA_HOME=$home/.local/share XDG_STATE_HOME=$home/.local/state XDG_CONFIG_HOME=$home/.config \
XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home/.runtime XDG_MUSIC_DIR=$home/Music \
  "$app" >"$log" 2>&1 &
pid=$!

fail() {
  echo "window_xvfb: $1" >&2
  echo "--- últimas líneas de la aplicación ($log) ---" >&2
  tail -n 40 "$log" >&2 || true
  exit 1
}

# A guard against a hung run, not a measurement.
if ! "$helper" wait-painted Vornix 90; then
  kill -0 "$pid" 2>/dev/null || fail "la aplicación terminó sin mostrar la ventana"
  "$helper" shot Vornix "$artifacts/window-timeout.png" || true
  fail "la ventana no mostró el front-end"
fi
# Painted pixels alone could be the page's background; the page's first command through the window's
# message handler shows that the front-end itself runs.
waited=0
until grep -rqs "primer comando de la página" "$home/.local/share"; do
  [ "$waited" -lt 600 ] || fail "el front-end no envió ningún comando a la aplicación"
  sleep 0.1
  waited=$((waited + 1))
done
if ! "$helper" wait-view Vornix 60; then
  "$helper" shot Vornix "$artifacts/window-timeout.png" || true
  fail "la ventana no llegó a mostrar la primera vista"
fi
"$helper" shot Vornix "$artifacts/window.png" || fail "no se pudo capturar la ventana"
echo "window_xvfb: captura en $artifacts/window.png"

"$helper" close Vornix || fail "no se pudo pedir el cierre de la ventana"
waited=0
while kill -0 "$pid" 2>/dev/null; do
  [ "$waited" -lt 300 ] || fail "la aplicación no terminó tras cerrar la ventana"
  sleep 0.1
  waited=$((waited + 1))
done
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "la aplicación terminó con el código $status"
echo "window_xvfb: la ventana se abrió, mostró el front-end y cerró limpiamente"
