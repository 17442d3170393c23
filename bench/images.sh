#!/usr/bin/env bash
# What the widest pass band costs when upsampling: a tone just below the
# source's Nyquist frequency (half its rate) comes back with an image just
# above it, at source rate - tone, since the standard and fast profiles'
# long filter is centred on that frequency (half down there) and its
# transition band reaches a few tens of Hz to either side.
# For each pair and each tone 2, 10, 20, 30, 36 and 50 Hz below the source's
# Nyquist frequency (8 s, -1 dBFS, 24-bit mono with triangular dither,
# written by build/quality), converted to 24 bits without dither by varlo's
# standard and high profiles: the tone's level in the output (dBFS, its
# least-squares fit) and the strongest component from 0.5 to 100 Hz above
# the Nyquist frequency (dBFS, a Kaiser-windowed spectrum of 0.18 Hz bins or
# finer, all but the first and last half second), which is the image.
#
#   bench/images.sh [BUILD_DIR] [SOURCE:TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true
varlo=$build/varlo
quality=$build/quality
[ -x "$varlo" ] && [ -x "$quality" ] || { echo "build first: make build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pairs=("$@")
[ ${#pairs[@]} -gt 0 ] || pairs=(44100:48000 44100:96000 8000:192000)
profiles=(standard high)
offsets=(2 10 20 30 36 50)

printf '| %-16s | %-8s |' pair tone; for p in "${profiles[@]}"; do printf ' %-36s |' "$p: tone, image"; done; echo
printf '|%s|%s|' "------------------" "----------"; for _ in "${profiles[@]}"; do printf '%s|' "--------------------------------------"; done; echo
for pair in "${pairs[@]}"; do
    src=${pair%:*} dst=${pair#*:}
    # The source's Nyquist frequency, in Hz (a half for an odd rate).
    nyq=$(awk -v s="$src" 'BEGIN { print s / 2 }')
    for off in "${offsets[@]}"; do
        f=$(awk -v n="$nyq" -v o="$off" 'BEGIN { print n - o }')
        "$quality" tone "$work/in.wav" "$src" "$f" -1 8
        printf '| %-16s | %-8s |' "$src -> $dst" "$f Hz"
        for p in "${profiles[@]}"; do
            "$varlo" --quiet --profile "$p" --rate "$dst" "$work/in.wav" "$work/o.wav"
            level=$("$quality" level "$work/o.wav" "$f")
            image=$("$quality" spur "$work/o.wav" "$(awk -v n="$nyq" 'BEGIN { print n + 0.5 }')" \
                "$(awk -v n="$nyq" 'BEGIN { print n + 100 }')")
            printf ' %-36s |' "$(printf '%.2f dBFS, %s' "$level" "${image% at*} dBFS at ${image#*at }")"
        done
        echo
    done
done
