#!/usr/bin/env bash
# A collection converted by build/varlo --output-dir against xargs -P running
# its peers a file at a time: FILES files of SECONDS s of stereo 96 kHz/24-bit
# (pink noise and a tone, each file its own) to 44.1 kHz/16-bit, each tool with
# its noise-shaped dither:
#   varlo --dither 4 --pdf 1 (standard and high profiles), --jobs = the cores,
#   sox rate -v -s 44100 dither -s, and
#   ffmpeg aresample=44100:resampler=soxr:precision=28:cutoff=0.995:dither_method=shibata,
# both under xargs -P with as many runs at once as there are cores.  Every
# round runs each tool once, in turn (the order rotating), all pinned to the
# same CORES (default 0-3); the table gives the median wall and CPU (user +
# system) times and their ratios to the fastest peer's, with the range over
# the rounds.
#
#   bench/collection.sh [BUILD_DIR] [ROUNDS]      (FILES=100 SECONDS=30 CORES=0-3)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
rounds=${2:-3}
files=${FILES:-100}
seconds=${SECONDS_EACH:-30}
cores=${CORES:-0-3}
varlo=$(realpath "$build/varlo")
work=$build/bench-collection
[ -x "$varlo" ] || { echo "build first: make build" >&2; exit 1; }
for t in sox ffmpeg taskset /usr/bin/time; do
    command -v "$t" >/dev/null 2>&1 || { echo "$t is needed (apt-get install sox ffmpeg util-linux time)" >&2; exit 1; }
done
pin=(taskset -c "$cores")
n=$("${pin[@]}" nproc)

mkdir -p "$work/src"
have=$(find "$work/src" -name '*.wav' | wc -l)
if [ "$have" -ne "$files" ] || [ ! -f "$work/src/.seconds-$seconds" ]; then
    rm -rf "$work/src" && mkdir -p "$work/src"
    echo "making $files files of $seconds s, 96 kHz/24-bit stereo ..."
    for i in $(seq 1 "$files"); do
        sox -R -n -r 96000 -b 24 -c 2 "$work/src/f$i.wav" synth "$seconds" pinknoise synth "$seconds" sine mix \
            $((200 + 7 * i)) gain -n -3 &
        [ $((i % $(nproc))) -eq 0 ] && wait
    done
    wait
    touch "$work/src/.seconds-$seconds"
fi

names=(varlo-standard varlo-high sox ffmpeg-soxr28)
command_of() {
    local out=$work/out-$1
    case $1 in
    varlo-standard)
        echo "$varlo --quiet --rate 44100 --bits 16 --dither 4 --pdf 1 --output-dir $out $work/src" ;;
    varlo-high)
        echo "$varlo --quiet --profile high --rate 44100 --bits 16 --dither 4 --pdf 1 --output-dir $out $work/src" ;;
    sox)
        echo "find $work/src -name '*.wav' -print0 | xargs -0 -n 1 -P $n sh -c 'sox \"\$1\" -b 16 \"$out/\${1##*/}\" rate -v -s 44100 dither -s' _" ;;
    ffmpeg-soxr28)
        echo "find $work/src -name '*.wav' -print0 | xargs -0 -n 1 -P $n sh -c 'ffmpeg -nostdin -v error -y -i \"\$1\" -af aresample=44100:resampler=soxr:precision=28:cutoff=0.995:dither_method=shibata -c:a pcm_s16le \"$out/\${1##*/}\"' _" ;;
    esac
}

declare -A walls cpus
for r in $(seq 1 "$rounds"); do
    for k in $(seq 0 $((${#names[@]} - 1))); do
        name=${names[$(((k + r) % ${#names[@]}))]}
        rm -rf "$work/out-$name" && mkdir -p "$work/out-$name"
        sync
        t=$( { /usr/bin/time -f '%e %U %S' "${pin[@]}" sh -c "$(command_of "$name")" >/dev/null; } 2>&1 | tail -1)
        read -r wall user sys <<<"$t"
        [ "$(find "$work/out-$name" -name '*.wav' | wc -l)" -eq "$files" ] || { echo "$name wrote too few files" >&2; exit 1; }
        walls[$name]+="$wall "
        cpus[$name]+="$(echo "$user + $sys" | bc) "
        echo "round $r: $name wall $wall s, cpu $(echo "$user + $sys" | bc) s"
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
range() { tr ' ' '\n' | grep -v '^$' | sort -g | awk 'NR==1 {lo=$1} {hi=$1} END {printf "%s-%s", lo, hi}'; }
peerwall=999999 peercpu=999999
for name in sox ffmpeg-soxr28; do
    w=$(median <<<"${walls[$name]}")
    c=$(median <<<"${cpus[$name]}")
    if (($(echo "$w < $peerwall" | bc))); then peerwall=$w peercpu=$c fastest=$name; fi
done
echo
echo "$files files of $seconds s, 96 kHz/24-bit stereo -> 44.1 kHz/16-bit dithered; $rounds rounds, cores $cores ($n);"
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -n), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "medians (ranges), and ratios to the fastest peer ($fastest)"
printf '| %-15s | %-22s | %-22s | %-10s | %-10s |\n' tool "wall s" "cpu s" "wall ratio" "cpu ratio"
printf '|%s|%s|%s|%s|%s|\n' ----------------- ------------------------ ------------------------ ------------ ------------
for name in "${names[@]}"; do
    w=$(median <<<"${walls[$name]}") c=$(median <<<"${cpus[$name]}")
    printf '| %-15s | %-22s | %-22s | %-10s | %-10s |\n' "$name" "$w ($(range <<<"${walls[$name]}"))" \
        "$c ($(range <<<"${cpus[$name]}"))" "$(echo "scale=2; $w / $peerwall" | bc)" "$(echo "scale=2; $c / $peercpu" | bc)"
done
