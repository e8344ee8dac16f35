#!/usr/bin/env bash
# The .deb on a clean Debian 12: builds the package (or takes the one given),
# installs it with apt into a fresh bookworm root (the fresh-machine tool's
# cached debootstrap root, copied for the run), starts brimlet-server from "/"
# as an ordinary user, expects 200 on /client, saves credentials through the
# API, finds them under that user's folder with mode 0600, removes the
# package and finds the user's settings still there.
#
#   tests/packaging/deb-install-test.sh [PACKAGE.deb]
# Needs root, Debian and the fresh-machine tool (FRESH_MACHINE_CHECK, else
# ../shared/tools/fresh-machine/check.sh); skips with a message otherwise.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
root="$PWD"

skip() { echo "deb install test: skipped: $*"; exit 0; }
[[ "$(uname -s)" == Linux && -r /etc/debian_version ]] || skip "not a Debian system"
[[ $(id -u) -eq 0 ]] || skip "the clean root needs root"
check="${FRESH_MACHINE_CHECK:-$root/../shared/tools/fresh-machine/check.sh}"
[[ -f "$check" ]] || skip "no fresh-machine tool at $check"

started=$SECONDS
deb="${1:-}"
if [[ -z "$deb" ]]; then deb="$root/$(scripts/package.sh | tail -1)"; fi
[[ -f "$deb" ]] || { echo "deb install test: no package at $deb" >&2; exit 1; }
echo "deb install test: package $(basename "$deb") ready after $((SECONDS - started)) s"

work="$(mktemp -d /var/tmp/brimlet-deb-test.XXXXXX)"
fake=""
cleanup() {
  [[ -n "$fake" ]] && kill "$fake" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The Events API the credential test reaches: a fake on the host (the clean
# root shares the host's network) that accepts every poll.
python3 - "$work/ports" <<'PY' &
import http.server, socket, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"events":[],"nextUrl":""}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s = socket.socket(); s.bind(("127.0.0.1", 0)); free = s.getsockname()[1]; s.close()
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write("%d %d\n" % (srv.server_address[1], free))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
srv.serve_forever()
PY
fake=$!
for _ in $(seq 50); do [[ -f "$work/ports" ]] && break; sleep 0.1; done
read -r api_port server_port < "$work/ports"

# The tool clones a repository into the clean root: one commit holding the
# package and the steps to run there.
mkdir "$work/pkg"
cp "$deb" "$work/pkg/"
cp tests/packaging/in-clean-root.sh "$work/pkg/"
git -C "$work/pkg" init -q
git -C "$work/pkg" add .
git -C "$work/pkg" -c user.name=test -c user.email=test@localhost commit -qm package

bash "$check" --project "$work/pkg" --timeout 600 -- \
  "bash in-clean-root.sh $(basename "$deb") http://127.0.0.1:$api_port $server_port"
echo "deb install test: passed in $((SECONDS - started)) s"
