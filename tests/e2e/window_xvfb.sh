#!/bin/sh
# Runs of the real window under Xvfb: start the program on a temporary home, wait until the window
# shows the rendered front-end and the page has begun its session, keep a screenshot, end the program
# and expect the shutdown sequence to have run: a clean exit, the session marked as cleanly ended and
# the library's write-ahead log checkpointed.
#
#   window_xvfb.sh APP X11_HELPER ARTIFACTS_DIR [ENDING...]
# ENDING is "close" (the window manager closes the window; the default) or TERM, INT or HUP (that
# signal to the process, as a logout or Ctrl-C sends it). Each ending runs on a fresh home.
# Always runs itself on a virtual display of its own, never on the desktop it was started from.
set -eu

app=$1
helper=$2
artifacts=$3
shift 3
[ "$#" -gt 0 ] || set -- close

if [ -z "${VORNIX_XVFB_INNER:-}" ]; then
  VORNIX_XVFB_INNER=1 exec "$(dirname "$0")/../support/with_display.sh" -s "-screen 0 1920x1080x24" "$0" "$app" "$helper" "$artifacts" "$@"
fi

home=
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  pid=
  [ -n "$home" ] || return 0
  # WebKit's page process can outlive the program for a moment and still write its shader cache.
  tries=0
  until rm -rf "$home" 2>/dev/null; do
    [ "$tries" -lt 50 ] || { rm -rf "$home"; break; }
    sleep 0.1
    tries=$((tries + 1))
  done
  home=
}
trap cleanup EXIT INT TERM

log=
fail() {
  echo "window_xvfb: $1" >&2
  echo "--- últimas líneas de la aplicación ($log) ---" >&2
  tail -n 40 "$log" >&2 || true
  exit 1
}

# Waits up to $1 tenths of a second for the command in the rest of the arguments to succeed.
wait_until() {
  limit=$1
  shift
  waited=0
  until "$@"; do
    [ "$waited" -lt "$limit" ] || return 1
    sleep 0.1
    waited=$((waited + 1))
  done
}

session_begun() { grep -rqsE '"cleanShutdown": *false' --include=vornix-runtime.json "$data"; }
session_ended_cleanly() { grep -rqsE '"cleanShutdown": *true' --include=vornix-runtime.json "$data"; }
page_sent_a_command() { grep -rqs "primer comando de la página" "$data"; }
# The log's frames are all in the database file: its index, left beside it (the process keeps the
# database open to the end), counts as many frames copied back (nBackfill, byte 96) as the log holds
# (mxFrame, byte 16).
all_checkpointed() {
  shm="${1%-wal}-shm"
  [ -f "$shm" ] || return 1
  [ "$(od -An -tu4 -j16 -N4 "$shm")" = "$(od -An -tu4 -j96 -N4 "$shm")" ]
}
app_gone() { ! kill -0 "$pid" 2>/dev/null; }
has_render_node() { ls /dev/dri/renderD* >/dev/null 2>&1; }

run_once() {
  ending=$1
  out="$artifacts/$ending"
  mkdir -p "$out"
  log="$out/app.log"
  home=$(mktemp -d "${TMPDIR:-/tmp}/vornix-xvfb-home-XXXXXX")
  data="$home/.local/share"
  mkdir -p "$data" "$home/.local/state" "$home/.config" "$home/.cache" "$home/Music"
  mkdir -m 0700 "$home/.runtime"

  # The program starts with the default action for every signal, as from a terminal or a session.
  HOME=$home XDG_DATA_HOME=$data XDG_STATE_HOME=$home/.local/state XDG_CONFIG_HOME=$home/.config \
  XDG_CACHE_HOME=$home/.cache XDG_RUNTIME_DIR=$home/.runtime XDG_MUSIC_DIR=$home/Music \
    env --default-signal=INT,HUP,TERM "$app" >"$log" 2>&1 &
  pid=$!

  # Guards against a hung run, not measurements.
  if ! "$helper" wait-painted Vornix 90; then
    kill -0 "$pid" 2>/dev/null || fail "la aplicación terminó sin mostrar la ventana"
    "$helper" shot Vornix "$out/window-timeout.png" || true
    fail "la ventana no mostró el front-end"
  fi
  # Painted pixels alone could be the page's background; the page's first command through the window's
  # message handler shows that the front-end itself runs.
  wait_until 600 page_sent_a_command || fail "el front-end no envió ningún comando a la aplicación"
  if ! "$helper" wait-view Vornix 60; then
    "$helper" shot Vornix "$out/window-timeout.png" || true
    fail "la ventana no llegó a mostrar la primera vista"
  fi
  "$helper" shot Vornix "$out/window.png" || fail "no se pudo capturar la ventana"
  # The window names itself as the desktop entry does (StartupWMClass), so the desktop ties the two.
  wm_class=$(sed -n 's/^StartupWMClass=//p' "$(dirname "$0")/../../data/linux/com.lumdo.vornix.desktop")
  [ -n "$wm_class" ] || fail "la entrada de escritorio no dice StartupWMClass"
  got=$("$helper" class Vornix) || fail "no se pudo leer WM_CLASS"
  [ "$got" = "$wm_class $wm_class" ] || fail "WM_CLASS «$got», la entrada de escritorio dice «$wm_class»"
  echo "window_xvfb: captura en $out/window.png"
  # Without a GPU the window draws in software: GL's software stack (Mesa and LLVM, tens of MB and a
  # large part of a second to load) stays out of the program's own process.
  if ! has_render_node && grep -qE 'swrast_dri|libLLVM' "/proc/$pid/maps"; then
    fail "sin GPU, el proceso de la aplicación cargó Mesa ($(grep -oE '[^/]*(swrast_dri|libLLVM)[^ ]*' "/proc/$pid/maps" | sort -u | tr '\n' ' '))"
  fi
  wait_until 300 session_begun || fail "la página no empezó su sesión (cleanShutdown false)"

  case "$ending" in
  close) "$helper" close Vornix || fail "no se pudo pedir el cierre de la ventana" ;;
  TERM | INT | HUP) kill -s "$ending" "$pid" || fail "no se pudo enviar SIG$ending" ;;
  *) fail "final desconocido: $ending" ;;
  esac
  wait_until 300 app_gone || fail "la aplicación no terminó ($ending)"
  status=0
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || fail "la aplicación terminó con el código $status ($ending)"
  session_ended_cleanly || fail "la sesión no quedó marcada como cerrada limpiamente ($ending)"
  for wal in $(find "$data" -name '*.db-wal' -size +0c); do
    all_checkpointed "$wal" || fail "registro de escritura anticipada sin volcar tras $ending: $wal"
  done
  echo "window_xvfb: la ventana se abrió, mostró el front-end y terminó limpiamente ($ending)"
  cleanup
}

for ending in "$@"; do run_once "$ending"; done
