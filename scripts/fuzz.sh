#!/usr/bin/env bash
# bash scripts/fuzz.sh SECONDS [TARGET...]
# Builds the libFuzzer programs with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz (HRW_FUZZ_BUILD_DIR), runs each target (all by default) for SECONDS seconds from a
# copy of its committed seeds, and prints one line per target: name, executions, result.
# Exits non-zero when a target found a crash, a leak or a time-out; its reproducer is left
# in the findings directory named in the output (fuzz-findings/<target>/).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ] || ! [[ $1 =~ ^[0-9]+$ ]]; then
  echo "usage: bash scripts/fuzz.sh SECONDS [TARGET...]" >&2
  exit 2
fi
seconds=$1
shift
bash scripts/setup.sh
build=${HRW_FUZZ_BUILD_DIR:-build-fuzz}
findings=${HRW_FUZZ_FINDINGS:-fuzz-findings}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(packed ensemblepatch ensemblestreams ensemblestreams2 blockdiff blockdiff-roundtrip streams
           encodedprogram encodedprogram2 elf elf2 pe macho productini versionreply journal updateini)
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHRW_FUZZ=ON \
  -DHRW_SANITIZE=address -DHRW_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz-}"

export QT_QPA_PLATFORM=offscreen
# Qt is not instrumented and built without frame pointers (see cmake/lsan-qt.supp).
export ASAN_OPTIONS=${ASAN_OPTIONS:-fast_unwind_on_malloc=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/cmake/lsan-qt.supp}
mkdir -p "$findings"
failed=0
for t in "${targets[@]}"; do
  work="$findings/$t"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp fuzz/corpus/"$t"/* "$work/corpus/" 2>/dev/null || true
  log="$work/log"
  set +e
  "$build/fuzz/fuzz-$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" >"$log" 2>&1
  status=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  artifacts=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) | sort)
  if [ "$status" -eq 0 ] && [ -z "$artifacts" ]; then
    result=clean
    rm -rf "$work"
  else
    result="FAILED (status $status): $(echo $artifacts) log $log"
    failed=1
  fi
  printf '%-20s %12s executions  %s\n' "$t" "${execs:-?}" "$result"
done
[ -d "$findings" ] && rmdir "$findings" 2>/dev/null || true
if [ "$failed" -ne 0 ]; then
  echo "fuzz: findings in $findings/" >&2
  exit 1
fi
