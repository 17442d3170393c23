#!/bin/sh
# Runs each fuzz target over its seed corpus and its regression cases, then
# fuzzes it for SECONDS more seconds.  New inputs go to BUILD/corpus-TARGET,
# findings to BUILD/crash-TARGET-*; a finding fails the run.  Keep every
# input that ever failed in fuzz/regressions/TARGET.
#   fuzz/run.sh BUILD SECONDS
set -eu
build=$1
seconds=$2
here=$(dirname "$0")
for target in header convert; do
    bin=$build/fuzz_$target
    work=$build/corpus-$target
    mkdir -p "$work"
    echo "== fuzz_$target: the seed corpus and every regression case"
    "$bin" -runs=0 -rss_limit_mb=4096 -timeout=60 "$here/corpus/$target" "$here/regressions/$target"
    echo "== fuzz_$target: $seconds s"
    "$bin" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$build/crash-$target-" "$work" "$here/corpus/$target" "$here/regressions/$target"
done
