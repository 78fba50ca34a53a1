#!/bin/sh
# Runs one fuzzer until its budget is spent: a time in seconds (0: none) and
# a number of executions (-1: none), in one process or in `jobs` worker
# processes. New inputs go to a work directory, the seeds are read from the
# committed corpus. A crash, leak, overrun or hang (an input taking over
# 10 s) fails; its input is left as crash-*/leak-*/timeout-* in the work
# directory, to be added to the corpus once fixed.
set -eu
fuzzer=$1 work=$2 corpus=$3 seconds=${4:-60} runs=${5:--1} jobs=${6:-1}
mkdir -p "$work/new"
cd "$work"
if [ "$jobs" -gt 1 ]; then
    set -- -fork="$jobs"
else
    set --
fi
exec "$fuzzer" "$@" -max_total_time="$seconds" -runs="$runs" -timeout=10 -close_fd_mask=2 \
    -print_final_stats=1 "$work/new" "$corpus"
