#!/usr/bin/env bash
# Installs what building and running Fenro need: the Debian packages listed in
# deps/apt/*.txt, and Node.js with npm (the speech engine's source comes from
# an npm package). With --test, also the test rig: deps/apt/test/*.txt and the
# npm folders listed in deps/npm/test/*.txt. Quiet and quick when everything
# is already there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

lists=(deps/apt/*.txt)
npm_lists=()
if [ "${1:-}" = "--test" ]; then
  lists+=(deps/apt/test/*.txt)
  npm_lists+=(deps/npm/test/*.txt)
fi

want=$(cat "${lists[@]}" 2>/dev/null | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $want; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ! command -v npm >/dev/null 2>&1; then
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  echo "installing: nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi
for list in "${npm_lists[@]}"; do
  [ -f "$list" ] || continue
  for dir in $(sed 's/#.*//' "$list"); do
    [ -f "$dir/package.json" ] || continue
    stamp="$dir/node_modules/.fenro-stamp"
    sum=$(sha256sum "$dir/package.json" "$dir/package-lock.json" 2>/dev/null | sha256sum | cut -c1-16)
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
      (cd "$dir" && npm ci --silent --no-audit --no-fund >/dev/null)
      echo "$sum" > "$stamp"
    fi
  done
done
