#!/usr/bin/env bash
# Threaded conversions under ThreadSanitizer: every converter path (up and
# down, every profile, dither, two passes, many channels) on several
# threads.  Any report fails the run.
#   tests/threads.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
"$build/tonegen" "$work/s44.wav" 44100 16 2 2 >/dev/null
"$build/tonegen" "$work/s96.wav" 96000 24 2 2 >/dev/null
"$build/tonegen" "$work/m32.wav" 32000 16 5 2 >/dev/null
# Each line: threads (0: as many as the program chooses, dithered runs
# quantised beside the filtering; more than channels share the channels'
# blocks), source, options.
while read -r threads source options; do
    given=(--threads "$threads")
    [ "$threads" = 0 ] && given=()
    # shellcheck disable=SC2086
    "$build/varlo" --quiet "${given[@]}" $options "$work/$source.wav" "$work/out.wav"
    echo "ok: $source ${given[*]} $options"
done <<'LIST'
0 s44 --rate 48000 --bits 16 --dither 3
0 s96 --rate 44100 --bits 16 --dither 4 --pdf 1
0 m32 --rate 48000 --dither 2
0 s96 --profile fast --rate 48000 --bits 8 --dither 3
2 s44 --rate 48000
6 s44 --rate 48000
7 s96 --rate 44100 --bits 16 --dither 3
11 m32 --rate 22050
3 s44 --profile fast --rate 48000
2 s96 --rate 44100 --bits 16 --dither 3
2 s96 --profile fast --rate 22050 --twopass
8 m32 --rate 48000 --dither 3
8 m32 --profile fast --rate 16000 --bits 8
2 s44 --profile high --rate 96000 --bits 24
8 m32 --profile high --rate 44100 --twopass --dither 3
2 s96 --profile high --rate 44100
3 s44 --profile high --rate 44101
5 m32 --profile high --rate 29999 --bits 16 --dither 3
LIST
# FLAC output, its encoder on a thread of its own beside the conversion.
"$build/varlo" --quiet --rate 48000 --bits 16 --dither 3 "$work/s96.wav" "$work/out.flac"
echo "ok: s96 --rate 48000 --bits 16 --dither 3 to FLAC"
# A collection: several files at once, their jobs sharing the list of held
# files and the console, the signals taken on a thread of their own; and one
# interrupted, its jobs cancelled.
mkdir -p "$work/many/a" "$work/many/b"
for f in s44 s96 m32; do cp "$work/$f.wav" "$work/many/a/$f.wav"; cp "$work/$f.wav" "$work/many/b/$f.wav"; done
"$build/varlo" --quiet --rate 48000 --bits 16 --dither 3 --jobs 4 --manifest "$work/m.jsonl" \
    --output-dir "$work/outs" "$work/many"
"$build/varlo" --quiet --twopass --rate 44100 --format flac --jobs 3 --threads 2 --output-dir "$work/outs2" "$work/many"
echo "ok: a collection of 6 files, 4 at once"
"$build/varlo" --quiet --profile high --rate 44100 --jobs 3 --output-dir "$work/outs3" "$work/many" &
pid=$!
sleep 0.5
kill -INT "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
# Ended by the signal (130), or done before it came (0); a report is 66.
[ "$status" = 130 ] || [ "$status" = 0 ] || { echo "interrupted collection: status $status" >&2; exit 1; }
echo "ok: a collection interrupted"
