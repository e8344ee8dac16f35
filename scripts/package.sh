#!/usr/bin/env bash
# Builds this platform's package into dist/: a .deb on Debian and Ubuntu, the
# app "Brimlet Server" in a .dmg on macOS. Both come from CMake's install
# rules (cmake/Packaging.cmake) through CPack.
#
#   scripts/package.sh [BUILD_DIR]     default build-release (a Release build
#                                      of the server alone, no tests)
# A BUILD_DIR that is already configured is used as it is (CI packages the
# binary it has built); a new one is configured for a Release build.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build="${1:-build-release}"

scripts/setup.sh --package
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMLET_BUILD_TESTS=OFF -DBRIMLET_WERROR=OFF >/dev/null
else
  cmake -S . -B "$build" >/dev/null
fi
cmake --build "$build" --target brimlet-server

if [[ "$(uname -s)" == Darwin ]]; then
  # Runs on a Mac without Homebrew: nothing may be linked from Homebrew's
  # prefixes (Boost and libcrypto are linked in, libcurl is loaded from /usr/lib).
  if otool -L "$build/brimlet-server" | tail -n +2 | grep -E '/opt/homebrew|/usr/local|/Cellar/'; then
    echo "package: the binary links the libraries above from Homebrew" >&2
    exit 1
  fi
fi

rm -rf "$build/_packages"
(cd "$build" && cpack -B "$PWD/_packages" >/dev/null)
mkdir -p dist
shopt -s nullglob
made=("$build"/_packages/*.deb "$build"/_packages/*.dmg)
(( ${#made[@]} )) || { echo "package: CPack made no package" >&2; exit 1; }
cp "${made[@]}" dist/
for f in "${made[@]}"; do echo "dist/$(basename "$f")"; done
