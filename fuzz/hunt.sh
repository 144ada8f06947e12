#!/usr/bin/env bash
# A longer hunt with libFuzzer: each target for a while on a core of its own, what it learns kept in
# <build>/fuzz/found/<corpus>, what it finds in <build>/fuzz/crashes/, and one line a target at the end.
#   fuzz/hunt.sh [-b build/fuzz] [-s seconds] [-c "cores"] [target...]
# Targets run as many at a time as there are cores named, each pinned to one; by default every target for
# 300 s on cores 0-3. The run fails when any target found something.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build=build/fuzz
seconds=300
cores="0 1 2 3"
while getopts "b:s:c:" opt; do
  case "$opt" in
    b) build=$OPTARG ;;
    s) seconds=$OPTARG ;;
    c) cores=$OPTARG ;;
    *) echo "usage: fuzz/hunt.sh [-b build] [-s seconds] [-c \"cores\"] [target...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

list=$build/fuzz/targets.txt
if [[ ! -f $list ]]; then
  echo "hunt: $list is missing; cmake --preset fuzz && cmake --build --preset fuzz first" >&2
  exit 2
fi
declare -A corpus_of
order=()
while read -r name corpus; do
  [[ -n $name ]] || continue
  corpus_of[$name]=$corpus
  order+=("$name")
done <"$list"
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=("${order[@]}")
for t in "${targets[@]}"; do
  [[ -n ${corpus_of[$t]:-} ]] || { echo "hunt: no target $t in $list" >&2; exit 2; }
  [[ -x $build/fuzz/$t ]] || { echo "hunt: $build/fuzz/$t is not built" >&2; exit 2; }
done

out=$build/fuzz/hunt
mkdir -p "$out" "$build/fuzz/crashes"
read -r -a core_list <<<"$cores"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1

declare -A pid_core
free=("${core_list[@]}")
run_one() {
  local t=$1 core=$2 found=$build/fuzz/found/${corpus_of[$1]}
  mkdir -p "$found"
  taskset -c "$core" "$build/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/fuzz/crashes/$t-" "$found" "fuzz/corpus/${corpus_of[$t]}" >"$out/$t.log" 2>&1
}
for t in "${targets[@]}"; do
  while [[ ${#free[@]} -eq 0 ]]; do
    wait -n || true
    for p in "${!pid_core[@]}"; do
      if ! kill -0 "$p" 2>/dev/null; then
        free+=("${pid_core[$p]}")
        unset "pid_core[$p]"
      fi
    done
  done
  core=${free[0]}
  free=("${free[@]:1}")
  run_one "$t" "$core" &
  pid_core[$!]=$core
done
wait || true

failed=0
printf '%-22s %10s %8s %8s %7s  %s\n' target execs exec/s cov ft finding
for t in "${targets[@]}"; do
  log=$out/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  finding=$(grep -m1 -oE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer): [a-z-]+|runtime error: .*|^[a-z][^:]*: .*within 10 s.*' "$log" || true)
  if [[ -z $finding ]] && ! grep -q '^Done [0-9]* runs' "$log"; then finding="ended early (see $log)"; fi
  [[ -z $finding ]] || failed=1
  printf '%-22s %10s %8s %8s %7s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${finding:-none}"
done
exit $failed
