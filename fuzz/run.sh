#!/bin/sh
# Runs each fuzz target over its seed corpus and its regression cases, then
# fuzzes it for SECONDS more seconds.  New inputs go to BUILD/corpus-TARGET,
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
    # shellcheck disable=SC2086
    "$bin" -runs=0 -rss_limit_mb=4096 -timeout=60 $inputs
    echo "== fuzz_$target: $seconds s"
    # shellcheck disable=SC2086
    "$bin" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=60 -print_final_stats=1 \
        -artifact_prefix="$build/crash-$target-" "$work" $inputs
done
