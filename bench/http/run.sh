#!/usr/bin/env bash
# Requests/s and p99 of the server's HTTP layer with wrk, on three routes:
# GET /client/ (index.html, ~1.7 KB), /client/js/app.js (100 KB) and the small
# JSON route /api/v1/obs/connection-status, and the 100 KB file revalidated
# with its ETag (304). Builds nothing: it runs
# $BRIMLET_SERVER, else build/brimlet-server, else the stand-in made by
# bench/http/build-standin.sh. The server is pinned to $BENCH_SERVER_CPUS
# (default 0,1), wrk to $BENCH_LOAD_CPUS (default 4-7).
#
#   bench/http/run.sh [seconds]          (default 5; wrk 4 threads, 64 connections)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
secs="${1:-5}"
server_cpus="${BENCH_SERVER_CPUS:-0,1}"
load_cpus="${BENCH_LOAD_CPUS:-4-7}"
threads="${BENCH_WRK_THREADS:-4}"
conns="${BENCH_WRK_CONNS:-64}"

bin="${BRIMLET_SERVER:-}"
if [ -z "$bin" ]; then
  for c in "$root/build/brimlet-server" /tmp/b/bench/bench-server; do
    if [ -x "$c" ]; then bin="$c"; break; fi
  done
fi
if [ -z "$bin" ] || [ ! -x "$bin" ]; then
  echo "no server binary: build build/brimlet-server or run bench/http/build-standin.sh" >&2
  exit 1
fi
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)" >&2; exit 1; }

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/assets/js"
{
  echo '<!doctype html><html><head><meta charset="utf-8"><title>Brimlet</title>'
  for i in $(seq 1 30); do echo "<meta name=\"bench-$i\" content=\"padding line number $i for size\">"; done
  echo '</head><body><div id="app"></div><script type="module" src="js/app.js"></script></body></html>'
} > "$work/assets/index.html"
head -c 102400 /dev/zero | tr '\0' 'a' > "$work/assets/js/app.js"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cd "$work"
BRIMLET_EVENTS_API_URL=http://127.0.0.1:9 BRIMLET_OPEN_COMMAND=/bin/true \
  taskset -c "$server_cpus" "$bin" -port "$port" -assets "$work/assets" >"$work/stdout.log" 2>"$work/stderr.log" &
pid=$!
for _ in $(seq 1 500); do
  if curl -fso /dev/null "http://127.0.0.1:$port/client/"; then break; fi
  if ! kill -0 "$pid" 2>/dev/null; then echo "server exited:" >&2; cat "$work/stderr.log" >&2; exit 1; fi
  sleep 0.01
done

echo "server: $bin (cpus $server_cpus), wrk: $threads threads, $conns connections, ${secs}s (cpus $load_cpus)"
printf '%-34s %12s %10s %10s\n' path "requests/s" "p50" "p99"
# The last row asks for the 100 KB file again with its ETag, as a browser
# revalidating a cached overlay does (304, no body).
etag="$(curl -sI "http://127.0.0.1:$port/client/js/app.js" | tr -d '\r' | awk 'tolower($1) == "etag:" {print $2}')"
for row in /client/ /client/js/app.js /api/v1/obs/connection-status "/client/js/app.js 304"; do
  path=${row%% *} hdr=()
  [ "$row" = "$path" ] || hdr=(-H "If-None-Match: $etag")
  url="http://127.0.0.1:$port$path"
  code="$(curl -so /dev/null -w '%{http_code}' "${hdr[@]}" "$url")"
  taskset -c "$load_cpus" wrk -t "$threads" -c "$conns" -d 1s "${hdr[@]}" "$url" >/dev/null
  out="$(taskset -c "$load_cpus" wrk -t "$threads" -c "$conns" -d "${secs}s" --latency "${hdr[@]}" "$url")"
  rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  non2xx="$(awk '/Non-2xx/ {print $5}' <<<"$out")"
  printf '%-34s %12s %10s %10s%s\n' "$row" "$rps" "$p50" "$p99" "${non2xx:+  ($non2xx non-2xx, first answer $code)}"
done
echo "request-log lines written: $(wc -l < "$work/stdout.log")"
