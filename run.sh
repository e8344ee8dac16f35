#!/usr/bin/env bash
# Sets up, builds and starts the server with the bundled assets.
# Extra arguments go to the server (for example: ./run.sh -port 18081).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIMLET_BUILD_TESTS=OFF -DBRIMLET_WERROR=OFF >/dev/null
cmake --build build --target brimlet-server
exec build/brimlet-server -assets ./assets "$@"
