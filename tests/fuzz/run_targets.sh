#!/usr/bin/env bash
# Runs every libFuzzer target built in BUILD_DIR for SECONDS each, WORKERS
# processes per target, one target after the other, and prints one line per
# target: executions, corpus size, findings. Stops with a non-zero status at
# the first target that finds anything; its input is left in
# BUILD_DIR/fuzz-findings/TARGET, and running the target on it reproduces
# the finding.
#
#   tests/fuzz/run_targets.sh BUILD_DIR SECONDS WORKERS [TARGET...]
#
# The workers are independent processes (-jobs) sharing one corpus
# directory, BUILD_DIR/fuzz-corpus/TARGET, kept between runs: the targets
# over real models spend their first seconds loading them, which libFuzzer's
# -fork mode would repeat for every short job.
set -uo pipefail
build=$(cd "$1" && pwd) seconds=$2 workers=$3
shift 3
here=$(cd "$(dirname "$0")" && pwd)
shared=$here/../../../shared
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in "$here"/fuzz_*.cpp; do targets+=("$(basename "$t" .cpp)"); done
fi

# Seeds: the JSON targets start from small tokenizer.json files, the text
# targets from snippets of the shared corpus behind a model-choosing byte.
seed() {
  local target=$1 corpus=$2
  case $target in
    fuzz_json|fuzz_load) cp -n "$here"/seeds/*.json "$corpus"/ ;;
    *)
      [ -d "$shared/corpus" ] || return 0
      local i=0
      for f in "$shared"/corpus/english/brown.txt "$shared"/corpus/code/python_sample.py \
               "$shared"/corpus/cjk/*.txt "$shared"/corpus/udhr/{eng,hin,arb,rus,tha,jpn,kor}*.txt; do
        [ -f "$f" ] || continue
        for model in 0 1 2 3 4 5 6; do
          { printf "\\x$(printf %02x $((model + 128 * (i % 2))))"; head -c 600 "$f"; } > "$corpus/seed-$i-$model"
        done
        i=$((i + 1))
      done ;;
  esac
}

printf '%-14s %10s %14s %10s %8s %s\n' target seconds executions exec/s corpus findings
status=0
for target in "${targets[@]}"; do
  bin=$build/$target
  [ -x "$bin" ] || { echo "$target: not built in $build" >&2; exit 2; }
  corpus=$build/fuzz-corpus/$target findings=$build/fuzz-findings/$target
  mkdir -p "$corpus" "$findings"
  seed "$target" "$corpus"
  dict=()
  case $target in fuzz_json|fuzz_load) dict=(-dict="$here/tokenizer.dict") ;; esac
  logs=$build/fuzz-logs/$target
  rm -rf "$logs" && mkdir -p "$logs"
  start=$(date +%s)
  (cd "$logs" && "$bin" -jobs="$workers" -workers="$workers" -max_total_time="$seconds" -max_len=4096 \
    -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/" "${dict[@]}" "$corpus" \
    > driver.log 2>&1)
  rc=$?
  elapsed=$(( $(date +%s) - start ))
  execs=$(cat "$logs"/fuzz-*.log | awk '/^stat::number_of_executed_units:/ {n += $2} END {print n + 0}')
  rate=$(( ${execs:-0} / (elapsed > 0 ? elapsed : 1) ))
  corp=$(find "$corpus" -type f | wc -l)
  found=$(find "$findings" -type f | wc -l)
  printf '%-14s %10s %14s %10s %8s %s\n' "$target" "$elapsed" "${execs:-?}" "${rate:-?}" "${corp:-?}" "$found"
  if [ $rc -ne 0 ] || [ "$found" -ne 0 ]; then
    echo "$target found something (exit $rc); logs: $logs, inputs: $findings" >&2
    cat "$logs"/*.log | grep -E 'ERROR|SUMMARY|abort|differs|refused|runtime error|cannot' | head -n 20 >&2
    status=1
    break
  fi
done
exit $status
