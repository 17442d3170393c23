#!/bin/sh
# Runs each fuzz target over its seed corpus and its regression cases, then
# fuzzes it for SECONDS more seconds after it has read them again.  New inputs go to BUILD/corpus-TARGET,
# findings to BUILD/crash-TARGET-*; a finding fails the run.  Every input that
# ever failed is kept in fuzz/regressions/TARGET.
#   fuzz/run.sh BUILD SECONDS
set -eu
build=$1
seconds=$2
here=$(dirname "$0")
for target in header convert flac; do
    bin=$build/fuzz_$target
    work=$build/corpus-$target
    mkdir -p "$work"
    inputs=$here/corpus/$target
    if [ -d "$here/regressions/$target" ]; then inputs="$inputs $here/regressions/$target"; fi
    echo "== fuzz_$target: the seed corpus and every regression case"
    start=$(date +%s)
    # shellcheck disable=SC2086
    "$bin" -runs=0 -rss_limit_mb=4096 -timeout=60 $inputs
    # The fuzzing run reads the whole corpus again before it mutates
    # anything, within its time: it is given that time besides.
    load=$(($(date +%s) - start))
    echo "== fuzz_$target: $seconds s (and $load s to read the corpus again)"
    # shellcheck disable=SC2086
    "$bin" -max_total_time="$((seconds + load))" -rss_limit_mb=4096 -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$build/crash-$target-" "$work" $inputs
done
