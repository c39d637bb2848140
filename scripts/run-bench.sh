#!/usr/bin/env bash
# Runs every benchmark program of a build, one after the other.
set -euo pipefail
build=$1
# Set-up steps of benchmarks that need programs besides the build (bench/<module>/setup.sh).
here=$(cd "$(dirname "$0")/.." && pwd)
for setup in "$here"/bench/*/setup.sh; do
  [ -e "$setup" ] && bash "$setup"
done
for b in $(find "$build/bench" -maxdepth 1 -type f -executable | sort); do
  echo "== $(basename "$b")"
  "$b"
done
