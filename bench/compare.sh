#!/usr/bin/env bash
# Wall time and peak memory of build/varlo against SoX on two long files:
# 10 minutes of 16-bit stereo at 44100 Hz converted to 48000 Hz, and 5 minutes
# of 24-bit stereo at 96000 Hz converted to 44100 Hz, in both of varlo's
# profiles.  Runs alternate between the two programs so that a change in the
# machine's load touches both alike.
#
#   bench/compare.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
runs=${2:-5}
work=$build/bench-compare
varlo=$build/varlo
tonegen=$build/tonegen

need=()
command -v sox >/dev/null 2>&1 || need+=(sox)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
    echo "installing ${need[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update >&2
    apt-get install -y --no-install-recommends "${need[@]}" >&2
fi
[ -x "$varlo" ] && [ -x "$tonegen" ] || { echo "build first: make build" >&2; exit 1; }

mkdir -p "$work"
[ -f "$work/in44.wav" ] || "$tonegen" "$work/in44.wav" 44100 16 2 600 >/dev/null
[ -f "$work/in96.wav" ] || "$tonegen" "$work/in96.wav" 96000 24 2 300 >/dev/null

# measure NAME COMMAND...: appends "seconds kilobytes" of one run to $work/NAME.
measure() {
    local name=$1
    shift
    /usr/bin/time -o "$work/last" -f "%e %M" "$@" >/dev/null 2>&1
    cat "$work/last" >>"$work/$name"
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

sox_version=$(sox --version 2>&1 | head -n 1)
echo "varlo: $({ "$varlo" 2>&1 || true; } | sed -n 1p)"
echo "SoX: $sox_version"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "runs: $runs of each, alternating; median wall time, largest peak resident set"
echo
printf '| %-22s | %-8s | %9s | %9s | %11s | %12s | %12s |\n' \
    conversion profile "varlo s" "SoX s" "varlo/SoX" "varlo MiB" "SoX MiB"
printf '|%s|%s|%s|%s|%s|%s|%s|\n' ------------------------ ---------- ----------- ----------- \
    ------------- -------------- --------------

for conv in "in44.wav 48000 16" "in96.wav 44100 24"; do
    read -r input rate bits <<<"$conv"
    for profile in standard fast; do
        rm -f "$work/varlo" "$work/sox"
        for _ in $(seq "$runs"); do
            measure varlo "$varlo" --quiet --profile "$profile" --rate "$rate" "$work/$input" "$work/out-varlo.wav"
            measure sox sox "$work/$input" -b "$bits" "$work/out-sox.wav" rate -v -s "$rate"
        done
        vt=$(cut -d' ' -f1 "$work/varlo" | median)
        st=$(cut -d' ' -f1 "$work/sox" | median)
        vm=$(cut -d' ' -f2 "$work/varlo" | sort -n | tail -n 1)
        sm=$(cut -d' ' -f2 "$work/sox" | sort -n | tail -n 1)
        label="$([ "$input" = in44.wav ] && echo 44100 || echo 96000) -> $rate, ${bits}-bit"
        printf '| %-22s | %-8s | %9.2f | %9.2f | %11.2f | %12.1f | %12.1f |\n' "$label" "$profile" \
            "$vt" "$st" "$(awk -v a="$vt" -v b="$st" 'BEGIN {print a / b}')" \
            "$(awk -v k="$vm" 'BEGIN {print k / 1024}')" "$(awk -v k="$sm" 'BEGIN {print k / 1024}')"
    done
done
rm -f "$work/out-varlo.wav" "$work/out-sox.wav" "$work/last"
