#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for N seconds each, with its corpus under fuzz-out/.
set -euo pipefail
build=$1; seconds=${2:-60}
status=0
for t in $(find "$build/fuzz" -type f -executable -name 'fuzz_*' | sort); do
  name=$(basename "$t")
  mkdir -p "fuzz-out/$name"
  echo "== $name ($seconds s)"
  if ! "$t" -max_total_time="$seconds" -print_final_stats=1 "fuzz-out/$name" 2>"fuzz-out/$name.log"; then
    status=1; tail -40 "fuzz-out/$name.log"
  fi
  grep -E 'stat::number_of_executed_units|Done' "fuzz-out/$name.log" || true
done
exit $status
