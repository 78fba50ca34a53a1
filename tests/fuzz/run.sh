#!/bin/sh
# Runs one fuzzer for a time budget: new inputs go to a work directory, the
# seeds are read from the committed corpus. A crash, leak, overrun or hang
# (an input taking over 10 s) fails; its input is left as crash-*/leak-*/
# timeout-* in the work directory, to be added to the corpus once fixed.
set -eu
fuzzer=$1 work=$2 corpus=$3 seconds=${4:-60}
mkdir -p "$work/new"
cd "$work"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -close_fd_mask=2 \
    -print_final_stats=1 "$work/new" "$corpus"
