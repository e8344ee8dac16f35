#!/usr/bin/env bash
# Sets up, builds and runs every test. BRIMLET_SANITIZE=address,undefined
# builds the tests under those sanitizers (in build-san/).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/setup.sh --test
jobs=$(nproc 2>/dev/null || echo 2)
dir=build
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ -n "${BRIMLET_SANITIZE:-}" ]]; then
  dir=build-san
  args=(-DCMAKE_BUILD_TYPE=Debug -DSANITIZE="${BRIMLET_SANITIZE}")
fi
cmake -S . -B "$dir" -G Ninja -DBRIMLET_WERROR=ON -DBRIMLET_BUILD_TESTS=ON "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
