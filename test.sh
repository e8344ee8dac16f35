#!/usr/bin/env bash
# Sets up, builds and runs every test. BRIMLET_SANITIZE=address,undefined
# builds the tests under those sanitizers (in build-san/); BRIMLET_SANITIZE=thread
# builds and runs the unit and process suites under ThreadSanitizer (in build-tsan/).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/setup.sh --test
jobs=$(nproc 2>/dev/null || echo 2)
dir=build
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
targets=()
skip=()
run=()
if [[ -n "${BRIMLET_SANITIZE:-}" ]]; then
  dir=build-san
  args=(-DCMAKE_BUILD_TYPE=Debug -DSANITIZE="${BRIMLET_SANITIZE}")
  if [[ "$BRIMLET_SANITIZE" == *thread* ]]; then
    # ThreadSanitizer runs the unit and process suites only (in build-tsan/):
    # the real OBS, Chromium and packaging checks cost most and add no thread
    # of ours that the other suites do not run.
    dir=build-tsan
    targets=(--target brimlet-server)
    for d in tests/*/; do
      case "$(basename "$d")" in support | obs-real | browser | packaging) ;; *) targets+=("$(basename "$d")_tests") ;; esac
    done
    skip=(-E 'NOT_BUILT|^browser[.]|^packaging[.]|^platform[.]MacTraySyntax$')
    # Its shadow memory needs the fixed layout that a high ASLR entropy breaks.
    if command -v setarch >/dev/null; then run=(setarch "$(uname -m)" -R); fi
  fi
fi
cmake -S . -B "$dir" -G Ninja -DBRIMLET_WERROR=ON -DBRIMLET_BUILD_TESTS=ON "${args[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" "${targets[@]}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
"${run[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 "${skip[@]}"
