#!/usr/bin/env bash
# Runs every benchmark program of a build, one after the other.
set -euo pipefail
build=$1
for b in $(find "$build/bench" -maxdepth 1 -type f -executable | sort); do
  echo "== $(basename "$b")"
  "$b"
done
