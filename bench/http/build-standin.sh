#!/usr/bin/env bash
# Builds the stand-in bench server against an existing CMake build directory
# (default /tmp/b/bench, configured RelWithDebInfo if missing) and prints its path.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-/tmp/b/bench}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRIMLET_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build" brimlet_httpfw brimlet_core >/dev/null
out="$build/bench-server"
g++ -std=c++20 -O2 -g -DBOOST_ASIO_NO_DEPRECATED -DBOOST_BEAST_USE_STD_STRING_VIEW -I"$root/src" \
  "$here/bench-server.cpp" "$build/src/httpfw/libbrimlet_httpfw.a" "$build/src/core/libbrimlet_core.a" \
  -lboost_json -lboost_url -lpthread -o "$out"
echo "$out"
