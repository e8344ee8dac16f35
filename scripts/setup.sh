#!/usr/bin/env bash
# Installs what building (and, with --test, testing; with --bench, benchmarking;
# with --package, packaging; with --fuzz, the fuzz targets) needs. Idempotent and quick when everything is present: packages are only
# looked up, and `apt-get update` runs only when something is missing.
set -euo pipefail

want_test=0
want_bench=0
want_package=0
want_fuzz=0
for a in "$@"; do
  case "$a" in
    --test) want_test=1 ;;
    --bench) want_bench=1 ;;
    --package) want_package=1 ;;
    --fuzz) want_fuzz=1 ;;
    *) echo "usage: $0 [--test] [--bench] [--package] [--fuzz]" >&2; exit 2 ;;
  esac
done

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [[ "$(uname -s)" == Darwin ]]; then
  command -v brew >/dev/null || { echo "Homebrew is needed: https://brew.sh" >&2; exit 1; }
  pkgs=(cmake ninja boost curl openssl@3 googletest)
  for p in "${pkgs[@]}"; do brew list --versions "$p" >/dev/null 2>&1 || brew install "$p"; done
  if (( want_test )); then
    command -v node >/dev/null || brew install node
  fi
  exit 0
fi

debs=(cmake ninja-build g++ pkg-config
      libboost1.81-dev libboost-json1.81-dev
      libcurl4-openssl-dev libssl-dev ca-certificates)
if (( want_test )); then
  debs+=(googletest libgtest-dev libgmock-dev
         clang libgnustep-gui-dev gnustep-make          # syntax check of the macOS tray
         obs-studio xvfb xauth python3                  # real OBS Studio, headless
         chromium nodejs npm)                           # browser end-to-end test
fi
if (( want_bench )); then
  debs+=(wrk nginx-light gcc nodejs npm)
fi
if (( want_package )); then
  debs+=(dpkg-dev file)                                 # CPack's .deb: dpkg-shlibdeps
fi
if (( want_fuzz )); then
  # clang's runtime libraries (libFuzzer, the sanitizers) are only recommended
  # by clang, and recommendations are not installed.
  debs+=(clang libclang-rt-dev)
fi

missing=()
for p in "${debs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    # node may come from elsewhere than Debian's package
    if [[ "$p" == nodejs || "$p" == npm ]] && command -v "${p/nodejs/node}" >/dev/null; then continue; fi
    missing+=("$p")
  fi
done

if (( ${#missing[@]} )); then
  sudo=""
  [[ $(id -u) -ne 0 ]] && sudo="sudo"
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if (( want_test )); then
  # playwright-core drives the system's Chromium; it downloads no browser. It is
  # pinned to a release that runs on Debian 12's own Node.js 18. axe-core (the
  # accessibility checks) is injected into the pages under test. A checkout whose
  # node_modules lacks a pinned package, or holds another release of one, gets
  # the locked set.
  b="$here/tests/browser"
  if [[ -f "$b/package-lock.json" ]]; then
    stale=0
    while read -r name want; do
      have=""
      if [[ -f "$b/node_modules/$name/package.json" ]]; then
        have=$(sed -n 's/^ *"version": "\(.*\)",$/\1/p' "$b/node_modules/$name/package.json" | head -1)
      fi
      [[ "$have" == "$want" ]] || stale=1
    done < <(sed -n '/"dependencies"/,/}/s/^ *"\([^"]*\)": "\([^"]*\)",\{0,1\}$/\1 \2/p' "$b/package.json")
    if (( stale )); then
      (cd "$b" && npm ci --no-audit --no-fund --silent)
    fi
  fi
fi

