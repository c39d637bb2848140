#!/usr/bin/env bash
# Runs a test in a process group of its own and ends whatever the test leaves behind (an X server, the
# program, its web processes), so no stray child keeps the test runner waiting on its output.
set -m
"$@" &
pid=$!
trap 'kill -KILL -- -"$pid" 2>/dev/null; exit 143' TERM INT
wait "$pid"
rc=$?
kill -KILL -- -"$pid" 2>/dev/null
exit "$rc"
