#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz under libFuzzer for FUZZ_SECONDS
# each, from a working corpus in build-fuzz/corpus/<target> that starts as
# a copy of fuzz/corpus/<target> and keeps what earlier runs found. Prints
# the executions of each target and in all; exits non-zero when a target
# crashed, hung, leaked or went over its memory limit, with the input in
# build-fuzz/artifacts/<target>/. That input belongs in
# fuzz/regressions/<target>/ once the fault is fixed.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
targets=(${FUZZ_TARGETS:-manifest pack payload s3_xml})

total=0
failed=()
printf '%-10s %12s %10s %8s  %s\n' target executions exec/s corpus result
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  cp -n "$root/fuzz/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}" \
  UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$build/${target}_fuzz" "$corpus" \
      -max_total_time="$seconds" -timeout=25 \
      -rss_limit_mb=2048 -malloc_limit_mb=2048 \
      -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1
  status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  files=$(find "$corpus" -type f | wc -l)
  result=ok
  if [ "$status" -ne 0 ]; then
    result="FAILED (exit $status, see $log)"
    failed+=("$target")
  fi
  printf '%-10s %12s %10s %8s  %s\n' "$target" "${runs:-?}" "${rate:-?}" "$files" "$result"
  total=$((total + ${runs:-0}))
done
printf '%-10s %12s\n' all "$total"
[ ${#failed[@]} -eq 0 ]
