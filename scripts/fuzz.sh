#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs each for SECONDS
# (default 30), starting from its seed corpus in fuzz/corpus/<target>/. New
# inputs collect in build-fuzz/corpus/<target>/ (kept between runs), crashes
# in build-fuzz/crashes/. Fails when any target finds a crash.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     e.g. scripts/fuzz.sh 3600 http_app
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=30
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
targets=("$@")
if (( ${#targets[@]} == 0 )); then
  targets=()
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

scripts/setup.sh --fuzz
jobs=$(nproc 2>/dev/null || echo 2)
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMLET_FUZZ=ON \
  -DBRIMLET_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target fuzzers

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Absolute paths: the targets work from a scratch directory of their own.
root=$(pwd)
mkdir -p "$dir/crashes"
failed=()
for t in "${targets[@]}"; do
  [[ -x "$dir/fuzz_$t" ]] || { echo "fuzz: no target $t" >&2; exit 2; }
  mkdir -p "$dir/corpus/$t"
  echo "fuzz: $t for ${seconds} s"
  # -timeout: one input that runs this long counts as a hang (a crash).
  if ! "$dir/fuzz_$t" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$root/$dir/crashes/$t-" "$root/$dir/corpus/$t" "$root/fuzz/corpus/$t" 2>"$dir/fuzz_$t.log"; then
    tail -n 60 "$dir/fuzz_$t.log" >&2
    failed+=("$t")
  else
    grep -E '^stat::number_of_executed_units|^Done ' "$dir/fuzz_$t.log" | sed "s/^/fuzz: $t: /"
  fi
done
if (( ${#failed[@]} )); then
  echo "fuzz: crashes in ${failed[*]} (inputs in $dir/crashes/)" >&2
  exit 1
fi
