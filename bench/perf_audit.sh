#!/bin/sh
# The QA programs' own figures: vornix-perf-audit's full audit as CI runs the program (HOME, the XDG
# folders and TMPDIR in a scratch folder), then the wall time of vornix-smoke and vornix-dual-qa.
# Ends with the RESULT lines: each scenario's p95 (the playback delta in µs), the gate verdict, and
# the two run times.
#
#   bench/perf_audit.sh [build folder=build/dev] [iterations=25] [tracks=100000]
set -eu
build=${1:-build/dev}
iterations=${2:-25}
tracks=${3:-100000}
bin=$(cd "$build/app/bin" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/vornix-perf-audit-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
home=$work/home
mkdir -p "$home" "$work/tmp" "$work/run"
chmod 700 "$work/run"
cat >"$home/.asoundrc" <<'EOF'
pcm.!default { type null }
pcm.qa_out_a { type null }
pcm.qa_out_b { type null }
EOF
export HOME="$home" TMPDIR="$work/tmp" XDG_CONFIG_HOME="$work/xdg/config" XDG_DATA_HOME="$work/xdg/data" \
  XDG_STATE_HOME="$work/xdg/state" XDG_CACHE_HOME="$work/xdg/cache" XDG_RUNTIME_DIR="$work/run"

now_ms() { date +%s%3N; }

set +e
"$bin/vornix-perf-audit" --iterations "$iterations" --tracks "$tracks" --json "$work/report.json" 2>"$work/audit.err"
code=$?
set -e
cat "$work/audit.err" >&2
[ "$code" -le 1 ] || { echo "vornix-perf-audit failed with exit code $code" >&2; exit 1; }

python3 - "$work/report.json" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1]))
gates = report["gates"]
budget = {
    "startup_plan": gates["startup_plan_ms_max"], "startup_db_open": gates["startup_db_open_ms_max"],
    "library_page_first": gates["library_page_ms_max"], "library_page_scroll": gates["library_page_ms_max"],
    "profile_switch_mount": gates["profile_switch_ms_max"], "playback_delta_encode": gates["playback_delta_encode_us_max"] / 1000,
    "binary_hotpath": gates["binary_hotpath_ms_max"], "tta_first_decode": gates["tta_first_decode_ms_max"],
    "seek_latency": gates["seek_latency_ms_max"], "ytdlp_fragment_throughput": gates["ytdlp_fragment_ms_max"],
}
print(f"{'scenario':28} {'runs':>6} {'p50 ms':>10} {'p95 ms':>10} {'budget ms':>10}")
for s in report["samples"]:
    b = budget.get(s["scenario"])
    print(f"{s['scenario']:28} {s['iterations']:>6} {s['p50_ms']:>10.4f} {s['p95_ms']:>10.4f} {b if b is not None else '-':>10} {s['notes']}")
for s in report["samples"]:
    if s["scenario"] == "playback_delta_encode":
        print(f"RESULT audit_playback_delta_encode_p95_us={s['p95_ms'] * 1000:.3f} us")
    else:
        print(f"RESULT audit_{s['scenario']}_p95_ms={s['p95_ms']:.3f} ms")
print(f"RESULT audit_all_gates_passed={1 if report['all_gates_passed'] else 0}")
EOF

start=$(now_ms)
"$bin/vornix-smoke" >"$work/smoke.out" 2>&1 || { cat "$work/smoke.out" >&2; echo "vornix-smoke failed" >&2; exit 1; }
echo "RESULT smoke_run_ms=$(($(now_ms) - start)) ms"
start=$(now_ms)
"$bin/vornix-dual-qa" >"$work/dual.out" 2>&1 || { cat "$work/dual.out" >&2; echo "vornix-dual-qa failed" >&2; exit 1; }
echo "RESULT dual_qa_run_ms=$(($(now_ms) - start)) ms"
