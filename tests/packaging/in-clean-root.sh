#!/usr/bin/env bash
# Runs as root inside a clean Debian 12 root (see deb-install-test.sh).
#   in-clean-root.sh PACKAGE.deb EVENTS_API_URL PORT
set -euo pipefail
deb="$1" api="$2" port="$3"
user=performer
folder="/home/$user/.config/brimlet-server"
fail() { echo "FAIL: $*" >&2; [[ -f /tmp/server.log ]] && sed 's/^/server: /' /tmp/server.log >&2; exit 1; }

# One HTTP/1.1 request over bash's /dev/tcp (curl would bring libcurl along
# and hide a missing dependency): prints the status code.
request() {
  local method="$1" path="$2" body="${3:-}"
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf '%s %s HTTP/1.1\r\nHost: localhost:%s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$method" "$path" "$port" "${#body}" "$body" >&3
  local status
  read -r _ status _ <&3 || status=""
  cat <&3 >/dev/null || true
  exec 3<&-
  echo "$status"
}

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "./$deb" >/dev/null
[[ "$(brimlet-server -version)" == "brimlet-server 0.2.0" ]] || fail "brimlet-server -version"
[[ -f /usr/share/applications/brimlet-server.desktop ]] || fail "no desktop entry"

useradd --create-home "$user"
cd /
setpriv --reuid="$user" --regid="$user" --init-groups \
  env -i HOME="/home/$user" PATH=/usr/bin:/bin BRIMLET_OPEN_COMMAND=true BRIMLET_EVENTS_API_URL="$api" \
  brimlet-server -port "$port" >/tmp/server.log 2>&1 &
server=$!

status=""
for _ in $(seq 100); do
  status="$(request GET /client 2>/dev/null || true)"
  [[ "$status" == 200 ]] && break
  sleep 0.1
done
[[ "$status" == 200 ]] || fail "GET /client answered '$status'"
[[ "$(readlink "/proc/$server/cwd")" == "$folder" ]] || fail "the server does not work from $folder"
[[ "$(stat -c %a "$folder")" == 700 ]] || fail "$folder has mode $(stat -c %a "$folder")"

status="$(request PUT /api/v1/chaturbate/token '{"username":"performer1","token":"t0ken"}')"
[[ "$status" == 200 ]] || fail "PUT /api/v1/chaturbate/token answered '$status'"
creds="$folder/chatturbate.json"
[[ -f "$creds" ]] || fail "no $creds"
[[ "$(stat -c '%a %U' "$creds")" == "600 $user" ]] || fail "$creds: $(stat -c '%a %U' "$creds")"
grep -q '"username":"performer1"' "$creds" || fail "$creds does not hold the user name"

kill "$server"
wait "$server" || true
apt-get purge -y -qq brimlet-server >/dev/null
! command -v brimlet-server >/dev/null || fail "brimlet-server is still on PATH"
[[ ! -e /usr/share/brimlet-server ]] || fail "/usr/share/brimlet-server is still there"
[[ -f "$creds" ]] || fail "removing the package removed the user's settings"
echo "installed, served /client, saved $creds (0600), removed; the settings stay"
