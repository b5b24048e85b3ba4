#!/usr/bin/env bash
# Builds the fuzz targets (the `fuzz` preset: clang 14, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each one for the given time, printing its executions and findings.
#
# Usage: fuzz/run.sh [seconds-per-target] [target...]     (default: 20 seconds, every target)
#        fuzz/run.sh --build-only [target...]              (builds the targets, runs none)
#   FUZZ_RUNS=N   run each target for N executions instead of a time
#
# Each target starts from its seed corpus (fuzz/corpus/<target>, kept in the repository) and the
# inputs earlier runs found (fuzz/corpus-work/<target>, not tracked). A finding (crash, sanitizer
# report, leak, time-out, failed check) is written to build/fuzz/findings/ and makes the script
# exit non-zero after every target ran.
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
if [[ ${1:-} == --build-only ]]; then
  build_only=1
  shift
fi
seconds=20
if ((!build_only)); then
  seconds=${1:-20}
  shift || true
fi
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(http_session json_body whole_number answer_text registration_fields signing change_log)

bash scripts/install-deps.sh build fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"
((!build_only)) || exit 0

findings=build/fuzz/findings
mkdir -p "$findings"
failed=()
for t in "${targets[@]}"; do
  dict=fuzz/json.dict
  max_len=4096
  if [[ $t == http_session ]]; then
    dict=fuzz/http.dict
    max_len=16384
  fi
  [[ $t == whole_number || $t == signing || $t == change_log ]] && dict=""
  limit=(-max_total_time="$seconds")
  [[ -n ${FUZZ_RUNS:-} ]] && limit=(-runs="$FUZZ_RUNS")
  mkdir -p "fuzz/corpus-work/$t"
  log="build/fuzz/$t.log"
  # -close_fd_mask=3: the relay's console lines go nowhere; the fuzzer's own reports still show.
  status=0
  "build/fuzz/fuzz/fuzz_$t" "fuzz/corpus-work/$t" "fuzz/corpus/$t" ${dict:+-dict="$dict"} \
    "${limit[@]}" -max_len="$max_len" -timeout=25 -rss_limit_mb=4096 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$findings/$t-" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 || true)
  if [[ $status -eq 0 ]]; then
    printf '%-20s %12s executions  %7s/s  %-10s no finding\n' "$t" "${runs:-?}" "${rate:-?}" "$cov"
  else
    printf '%-20s %12s executions  %7s/s  %-10s FINDING (exit %d), see %s\n' "$t" "${runs:-?}" \
      "${rate:-?}" "$cov" "$status" "$log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$log" | head -5 || true
    failed+=("$t")
  fi
done

if [[ ${#failed[@]} -gt 0 ]]; then
  echo "fuzz findings in: ${failed[*]}" >&2
  exit 1
fi
