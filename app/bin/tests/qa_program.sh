#!/bin/sh
# Runs one QA program as CI does: HOME, the XDG folders and TMPDIR in a folder of the test's own, two
# ALSA null outputs for the hot swap; checks its output and exit code, and that HOME is left untouched.
# Usage: qa_program.sh smoke|dual_qa|perf_audit PROGRAM
set -eu
mode=$1
program=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/vornix-qa-run-XXXXXX")
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -p "$home" "$work/tmp" "$work/xdg" "$work/run"
chmod 700 "$work/run"
cat >"$home/.asoundrc" <<'EOF'
pcm.!default { type null }
pcm.qa_out_a { type null }
pcm.qa_out_b { type null }
EOF
snapshot() { (cd "$home" && find . -printf '%p %y %s %T@ %m\n' | sort); }
before=$(snapshot)
export HOME="$home" TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/xdg/config" XDG_DATA_HOME="$work/xdg/data" \
  XDG_STATE_HOME="$work/xdg/state" XDG_CACHE_HOME="$work/xdg/cache" XDG_RUNTIME_DIR="$work/run"
unset XDG_CONFIG_DIRS XDG_DATA_DIRS || true

fail() {
  echo "FAIL: $*"
  echo "--- stdout"; cat "$work/out" 2>/dev/null || true
  echo "--- stderr"; cat "$work/err" 2>/dev/null || true
  exit 1
}
run() {
  set +e
  "$program" "$@" >"$work/out" 2>"$work/err"
  code=$?
  set -e
}

case "$mode" in
smoke)
  run
  [ "$code" -eq 0 ] || fail "exit $code"
  printf '%s\n' "vornix-smoke ytdlp-health OK" "vornix-smoke oxe-format-gate OK" "vornix-smoke cold-start-scan OK" \
    "vornix-smoke aux-db-integrity OK" "vornix-smoke link-classifier OK" \
    'vornix-smoke hot-swap OK: cycles=5 rollback=true phase=Failed device=Some("out-1")' \
    "vornix-smoke OK (0.1.86)" >"$work/expected"
  cmp -s "$work/out" "$work/expected" || fail "the seven lines differ"
  # Only the downloader-health folder is left behind.
  left=$(ls "$work/tmp" | grep '^vornix-' || true)
  case "$left" in vornix-ytdlp-health-smoke-*) ;; *) fail "left in TMPDIR: $left" ;; esac
  [ "$(printf '%s\n' "$left" | wc -l)" -eq 1 ] || fail "left in TMPDIR: $left"
  ;;
dual_qa)
  run
  [ "$code" -eq 0 ] || fail "exit $code"
  [ "$(head -1 "$work/out")" = "vornix-dual-qa: 12/12 casos OK" ] || fail "not 12/12"
  [ "$(grep -c '^  \[PASS\] ' "$work/out")" -eq 12 ] || fail "not twelve PASS lines"
  [ "$(cat "$work/err")" = "vornix-dual-qa: iniciando…" ] || fail "start line"
  ! ls "$work/tmp" | grep -q '^vornix-' || fail "a working folder was left: $(ls "$work/tmp")"
  ;;
perf_audit)
  # The full audit with few iterations: exit 0 or 1 by the gates (speed is the benchmark's), never 2.
  run --iterations 2 --tracks 300
  [ "$code" -eq 0 ] || [ "$code" -eq 1 ] || fail "exit $code"
  python3 - "$work/out" "$code" <<'EOF' || fail "report shape"
import json, sys
text = open(sys.argv[1]).read()
assert text.endswith("}\n") and not text.endswith("}\n\n")
r = json.loads(text)
assert list(r) == ["generated_at", "environment", "samples", "gates", "all_gates_passed"], list(r)
assert r["generated_at"].endswith("+00:00")
assert r["environment"]["os"] == "linux" and r["environment"]["vornix_version"] == "0.1.86"
assert r["environment"]["track_count"] == 300
names = [s["scenario"] for s in r["samples"]]
assert names == ["startup_plan", "startup_benchmark", "startup_db_open", "library_page_first", "library_page_scroll",
                 "get_profile_cached", "profile_switch_mount", "playback_delta_encode", "binary_hotpath",
                 "tta_first_decode", "seek_latency", "ytdlp_fragment_throughput"], names
assert [s["iterations"] for s in r["samples"]] == [2, 2, 2, 2, 2, 2, 2, 400, 800, 4, 4, 6]
for s in r["samples"]:
    assert list(s) == ["scenario", "elapsed_ms", "iterations", "p50_ms", "p95_ms", "notes"], list(s)
assert list(r["gates"].values()) == [80.0, 250.0, 12.0, 120.0, 50.0, 2.0, 80.0, 60.0, 40.0]
assert r["all_gates_passed"] == (sys.argv[2] == "0")
EOF
  # The report in a file: nothing on standard output, the line naming the file.
  run --iterations 1 --tracks 50 --json "$work/report.json"
  [ "$code" -eq 0 ] || [ "$code" -eq 1 ] || fail "exit $code with --json"
  [ ! -s "$work/out" ] || fail "report on stdout with --json"
  head -1 "$work/err" | grep -qx "Informe escrito en $work/report.json" || fail "no file line"
  python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$work/report.json" || fail "report file"
  run --json "$work/missing/r.json" --iterations 0 --tracks 10
  [ "$code" -eq 2 ] || fail "unwritable report: exit $code"
  [ ! -e "$work/missing" ] || fail "the report folder was made"
  # An unknown flame scenario: the start line, the error line, exit 2.
  run --flame bogus
  [ "$code" -eq 2 ] || fail "flame: exit $code"
  printf '%s\n' "[vornix-perf-audit] flame scenario=bogus loops=40" \
    "vornix-perf-audit ERROR: escenario flame desconocido: bogus" >"$work/expected"
  cmp -s "$work/err" "$work/expected" || fail "flame lines"
  run --help
  [ "$code" -eq 0 ] && [ ! -s "$work/err" ] && head -1 "$work/out" | grep -q "^vornix-perf-audit [0-9]" || fail "help"
  # The loop folders live in our private folder, never directly in TMPDIR.
  run --scenario startup --iterations 1 --tracks 20
  [ "$code" -eq 0 ] || fail "startup loop: exit $code"
  [ -d "$work/tmp/vornix-$(id -u)/vornix-perf-flame-startup" ] || fail "loop folder"
  [ ! -e "$work/tmp/vornix-perf-flame-startup" ] || fail "loop folder in the shared folder"
  ;;
*) fail "unknown mode $mode" ;;
esac

after=$(snapshot)
[ "$before" = "$after" ] || fail "HOME changed: $(printf '%s\n' "$before" >"$work/b"; printf '%s\n' "$after" | diff "$work/b" - || true)"
echo "ok"
