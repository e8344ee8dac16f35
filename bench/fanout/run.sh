#!/usr/bin/env bash
# Fan-out latency of the central path (Events API tip -> every registered
# WebSocket client) for 1, 10, 100 and 1000 clients, and RSS with 1000
# registered clients: build/brimlet-server beside the Node.js relay and the
# raw-TCP floor of the shared bench, in one run. Extra arguments go to the
# shared runner (e.g. --quick, --reps 5). Needs wrk, nginx-light, gcc, node
# (scripts/setup.sh --bench).
#
#   bench/fanout/run.sh [--quick] [--reps N]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bench=${BRIMLET_BENCH:-$root/../shared/bench}
bin=${BRIMLET_SERVER:-$root/build/brimlet-server}
[ -x "$bin" ] || { echo "no server binary at $bin: build first (cmake --build build)" >&2; exit 1; }
[ -x "$bench/run.sh" ] || { echo "no shared bench at $bench (set BRIMLET_BENCH)" >&2; exit 1; }

log=$(mktemp)
trap 'rm -f "$log"' EXIT
cd "$root"
"$bench/run.sh" --target ours,node,floor --only fanout --ours-bin "$bin" "$@" | tee "$log"

# Our figures against the targets: last of 1000 within 1.2x floor and at most
# 0.6x node, p50 at 100 within 1.5x floor, at most 20 MB with 1000 clients,
# no lost/duplicated/altered message.
echo
echo "ours (fanout):"
grep -E '^(fanout_N(100|1000)_(p50|last)_ms|rss_1000|fanout_.*errors)' "$log" || grep -i fanout "$log" | head -40
