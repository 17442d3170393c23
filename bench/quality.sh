#!/usr/bin/env bash
# The quality table of the README: varlo's standard and high profiles
# against sox (rate -v -s) and ffmpeg's soxr resampler at precision 28, on
# 24-bit mono test tones written by build/quality, converted to 24 bits:
#   THD+N (20 Hz - 20 kHz) of a 1 kHz tone at -1 dBFS with triangular dither,
#   the strongest alias of tones above the target band (96000 -> 44100),
#   the strongest image of tones in the band (44100 -> 96000),
#   the highest frequency (20 Hz steps) still within 0.1 dB;
# then, for many pairs of rates, the timing and length of the conversion of
# a 997 Hz tone of 3.0007 s: how far the output lags the source in output
# frames (build/quality lag; 0 is in time), and how many frames the output
# has against round(N x target / source) for N source frames.  A pair that a
# program refuses with an error shows "refused".
# A peer that is not installed is skipped.
#
#   bench/quality.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
varlo=$build/varlo
quality=$build/quality
[ -x "$varlo" ] && [ -x "$quality" ] || { echo "build first: make build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

programs=(standard high)
if command -v sox >/dev/null 2>&1; then programs+=(sox); else echo "skipping SoX: not installed (apt-get install sox)"; fi
if command -v ffmpeg >/dev/null 2>&1; then programs+=(soxr); else echo "skipping ffmpeg: not installed (apt-get install ffmpeg)"; fi

# convert PROGRAM IN OUT RATE
convert() {
    case $1 in
        standard | high) "$varlo" --quiet --profile "$1" --rate "$4" "$2" "$3" ;;
        sox) sox "$2" -b 24 "$3" rate -v -s "$4" ;;
        soxr) ffmpeg -nostdin -hide_banner -loglevel error -y -i "$2" \
            -af "aresample=$4:resampler=soxr:precision=28" -c:a pcm_s24le "$3" ;;
    esac
}

# The larger of two dB figures.
larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }

row() { printf '| %-44s |' "$1"; shift; for v in "$@"; do printf ' %14s |' "$v"; done; echo; }

declare -A cell
"$quality" tone "$work/t44.wav" 44100 1000 -1 6
"$quality" tone "$work/t96.wav" 96000 1000 -1 6
for p in "${programs[@]}"; do
    for c in "t44 48000" "t96 44100" "t44 96000"; do
        set -- $c
        convert "$p" "$work/$1.wav" "$work/o.wav" "$2"
        cell[$p,thdn,$1,$2]=$("$quality" thdn "$work/o.wav" 1000)
    done
    worst=-999
    for f in 22100 22500 23000 25000 30000 40000 47000; do
        "$quality" tone "$work/a.wav" 96000 "$f" -1 3
        convert "$p" "$work/a.wav" "$work/o.wav" 44100
        worst=$(larger "$worst" "$("$quality" spur "$work/o.wav" 0 22050 | cut -d' ' -f1)")
    done
    cell[$p,alias]=$worst
    worst=-999
    for f in 1000 10000 20000 21900; do
        "$quality" tone "$work/a.wav" 44100 "$f" -1 3
        convert "$p" "$work/a.wav" "$work/o.wav" 96000
        worst=$(larger "$worst" "$("$quality" spur "$work/o.wav" 22100 48000 | cut -d' ' -f1)")
    done
    cell[$p,image]=$worst
    # The pass band: tones of a 96000 Hz source up to where the level falls
    # more than 0.1 dB below -1 dBFS.
    for target in "44100 20000 22040" "48000 21000 23990"; do
        set -- $target
        last="below $2"
        for f in $(seq "$2" 20 "$3"); do
            "$quality" tone "$work/a.wav" 96000 "$f" -1 1.6
            convert "$p" "$work/a.wav" "$work/o.wav" "$1"
            level=$("$quality" level "$work/o.wav" "$f")
            awk -v l="$level" 'BEGIN { exit !(l >= -1.1) }' || break
            last=$f
        done
        cell[$p,edge,$1]=$last
    done
done

row "" "${programs[@]}"
printf '|%s|' "----------------------------------------------"; for _ in "${programs[@]}"; do printf '%s|' "----------------"; done; echo
args=(); for p in "${programs[@]}"; do args+=("${cell[$p,thdn,t44,48000]} dB"); done; row "THD+N 20 Hz-20 kHz, 44100 -> 48000" "${args[@]}"
args=(); for p in "${programs[@]}"; do args+=("${cell[$p,thdn,t96,44100]} dB"); done; row "THD+N, 96000 -> 44100" "${args[@]}"
args=(); for p in "${programs[@]}"; do args+=("${cell[$p,thdn,t44,96000]} dB"); done; row "THD+N, 44100 -> 96000" "${args[@]}"
args=(); for p in "${programs[@]}"; do args+=("${cell[$p,alias]} dBFS"); done; row "worst alias, 96000 -> 44100" "${args[@]}"
args=(); for p in "${programs[@]}"; do args+=("${cell[$p,image]} dBFS"); done; row "worst image, 44100 -> 96000" "${args[@]}"
args=(); for p in "${programs[@]}"; do args+=("${cell[$p,edge,44100]} Hz"); done; row "-0.1 dB point at a 44.1 kHz target" "${args[@]}"
args=(); for p in "${programs[@]}"; do args+=("${cell[$p,edge,48000]} Hz"); done; row "-0.1 dB point at a 48 kHz target" "${args[@]}"

# Timing and length on pairs of rates: common ones, small and large ratios,
# and ratios of large coprime terms.
pairs=(96000:44100 44100:48000 44100:96000 48000:44100 44100:192000 192000:44100 8000:44100 22050:16000
    44100:88200 44100:47999 44100:47952 47952:44100 48000:44056 44100:44101)
for p in "${programs[@]}"; do
    for pair in "${pairs[@]}"; do
        src=${pair%:*} dst=${pair#*:}
        [ -f "$work/lag$src.wav" ] || "$quality" tone "$work/lag$src.wav" "$src" 997 -1 3.0007
        status=0
        convert "$p" "$work/lag$src.wav" "$work/o.wav" "$dst" 2>"$work/err" || status=$?
        if [ "$status" = 1 ] || [ "$status" = 255 ]; then
            # An error reported by the program (varlo's status is 255): the
            # pair is not one it converts.
            cell[$p,lag,$pair]=refused
            continue
        elif [ "$status" != 0 ]; then
            echo "$p failed on $src -> $dst with status $status:" >&2
            cat "$work/err" >&2
            exit 1
        fi
        read -r lag frames ideal < <("$quality" lag "$work/lag$src.wav" "$work/o.wav" 997)
        cell[$p,lag,$pair]=$(awk -v l="$lag" -v d="$((frames - ideal))" \
            'BEGIN { s = sprintf("%+.4f", l); if (s == "-0.0000") s = "+0.0000"; print s ", " (d > 0 ? "+" d : d) }')
    done
done

echo
echo "Timing and length of a 997 Hz tone of 3.0007 s: the output's lag behind the source in output frames"
echo "(0: in time), then its length against round(N x target / source) frames (0: that length)."
echo
row "lag, length" "${programs[@]}"
printf '|%s|' "----------------------------------------------"; for _ in "${programs[@]}"; do printf '%s|' "----------------"; done; echo
for pair in "${pairs[@]}"; do
    args=(); for p in "${programs[@]}"; do args+=("${cell[$p,lag,$pair]}"); done
    row "${pair%:*} -> ${pair#*:}" "${args[@]}"
done
