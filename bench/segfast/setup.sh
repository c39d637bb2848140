#!/usr/bin/env bash
# What bench_segfast needs besides the build: curl and aria2c, the fetchers it is measured against.
# Installed from Debian when missing and this runs as root; otherwise their rows say they are missing.
set -euo pipefail
missing=()
command -v curl >/dev/null || missing+=(curl)
command -v aria2c >/dev/null || missing+=(aria2)
if [ ${#missing[@]} -eq 0 ]; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "bench/segfast: ${missing[*]} missing (not root, not installed)" >&2
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
  { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; } ||
  echo "bench/segfast: could not install ${missing[*]}" >&2
