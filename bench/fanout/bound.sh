#!/usr/bin/env bash
# What the fan-out driver leaves a server to win: the shared driver run, in
# turn and on the same cores, against the raw-TCP floor, against least-work.c
# (a target that writes the frames the moment the answer's last byte is in,
# with nothing decoded, logged or queued), against least-work with an 80 ms
# pause between polls instead of 500 ms, and against build/brimlet-server.
# Prints each one's p50 for 1, 10 and 100 clients, the median over the reps,
# and its ratio to the floor. Whatever least-work scores is the best ratio a
# server keeping the 0.5 s pause can score in the same run. Needs gcc,
# libssl-dev and node (scripts/setup.sh --bench).
#
#   bench/fanout/bound.sh [reps (default 3)] [rounds (default 20)]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bench=${BRIMLET_BENCH:-$root/../shared/bench}
bin=${BRIMLET_SERVER:-$root/build/brimlet-server}
reps=${1:-3}
rounds=${2:-20}
server_cpus=${BENCH_SERVER_CPUS:-0,1}
load_cpus=${BENCH_LOAD_CPUS:-4-7}
port=${BENCH_PORT_BASE:-18300}
port=$((port + 5))
[ -x "$bin" ] || { echo "no server binary at $bin: build first (cmake --build build)" >&2; exit 1; }
[ -f "$bench/fanout/driver.js" ] || { echo "no shared bench at $bench (set BRIMLET_BENCH)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cc -O2 -o "$tmp/least-work" "$root/bench/fanout/least-work.c" -lcrypto
cc -O2 -o "$tmp/floor" "$bench/peers/floor/floor.c"
bash "$bench/lib/make-fixtures.sh" "$tmp" > /dev/null

run() { # label kind env... -- cmd...
  local label=$1 kind=$2; shift 2
  local envs=()
  while [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  (cd "$tmp/work" && env "${envs[@]}" taskset -c "$load_cpus" node "$bench/fanout/driver.js" --kind "$kind" \
     --port "$port" --pin "$server_cpus" --ns 1,10,100 --rounds "$rounds" --label "$label" \
     --out "$tmp/results.jsonl" -- "$@" > /dev/null 2> "$tmp/$label.log") \
    || { echo "driver failed for $label:" >&2; tail -5 "$tmp/$label.log" >&2; exit 1; }
}
for rep in $(seq 1 "$reps"); do
  echo "== rep $rep/$reps" >&2
  run floor floor -- "$tmp/floor" "$port"
  run least-work ws -- "$tmp/least-work" -port "$port"
  run least-work-80ms ws LEAST_WORK_PAUSE_MS=80 -- "$tmp/least-work" -port "$port"
  run ours ws -- "$bin" -port "$port" -assets "$tmp/assets"
done

node -e '
const lines = require("fs").readFileSync(process.argv[1], "utf8").trim().split("\n").map(JSON.parse);
const med = (a) => { const s = [...a].sort((x, y) => x - y); const m = s.length >> 1; return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2; };
const fig = (t, n) => med(lines.filter((l) => l.target === t && l.figure === `fanout_N${n}_p50_ms`).map((l) => l.value));
const targets = ["floor", "least-work", "least-work-80ms", "ours"];
const ns = [1, 10, 100];
console.log("p50 ms (ratio to floor), median of " + process.argv[2] + " reps");
console.log("target".padEnd(18) + ns.map((n) => ("N=" + n).padStart(16)).join(""));
for (const t of targets) {
  const cells = ns.map((n) => { const v = fig(t, n), f = fig("floor", n);
    return (v.toFixed(3) + (t === "floor" ? "" : " (" + (v / f).toFixed(2) + "x)")).padStart(16); });
  console.log(t.padEnd(18) + cells.join(""));
}
const bad = lines.filter((l) => /_errors$/.test(l.figure));
for (const b of bad) console.log("ERRORS " + b.target + " " + b.figure + " " + b.value);
' "$tmp/results.jsonl" "$reps"
