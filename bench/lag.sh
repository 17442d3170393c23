#!/usr/bin/env bash
# The lag of the standard and fast profiles: how far, in output frames, the
# output comes after its source.  Each pair converts a 997 Hz tone of
# 3.0007 s (24-bit mono, written by build/quality); build/quality lag
# measures the lag from the tone's phase in both files, and build/planinfo
# gives the lag the plan leaves (its lag_frames column: the filters' delay
# not removed by the whole frames dropped).  Both are printed, and the
# smallest and largest measured lag per profile and direction.
# The pairs are those of `make quality` and the extreme ones within 8 kHz to
# 192 kHz; `grid` takes every pair of 8000, 11025, 16000, 22050, 32000,
# 44100, 48000, 88200, 96000, 176400 and 192000 Hz instead, and pairs of
# the form SOURCE:TARGET take those.  Pairs a profile refuses show "refused".
#
#   bench/lag.sh [BUILD_DIR] [grid | SOURCE:TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true
varlo=$build/varlo
quality=$build/quality
planinfo=$build/planinfo
[ -x "$varlo" ] && [ -x "$quality" ] && [ -x "$planinfo" ] || { echo "build first: make build" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ "${1:-}" = grid ]; then
    rates=(8000 11025 16000 22050 32000 44100 48000 88200 96000 176400 192000)
    pairs=()
    for s in "${rates[@]}"; do for d in "${rates[@]}"; do [ "$s" = "$d" ] || pairs+=("$s:$d"); done; done
elif [ $# -gt 0 ]; then
    pairs=("$@")
else
    pairs=(96000:44100 44100:48000 44100:96000 48000:44100 44100:192000 192000:44100 8000:44100 22050:16000
        44100:88200 44100:47999 44100:47952 47952:44100 48000:44056 44100:44101
        8000:192000 8000:96000 8000:48000 11025:192000 16000:192000 192000:8000 192000:11025 96000:8000)
fi
profiles=(standard fast)

printf '| %-16s |' pair; for p in "${profiles[@]}"; do printf ' %-24s |' "$p: measured, plan"; done; echo
printf '|%s|' "------------------"; for _ in "${profiles[@]}"; do printf '%s|' "--------------------------"; done; echo
declare -A lo hi lopair hipair
for pair in "${pairs[@]}"; do
    src=${pair%:*} dst=${pair#*:}
    [ -f "$work/t$src.wav" ] || "$quality" tone "$work/t$src.wav" "$src" 997 -1 3.0007
    printf '| %-16s |' "$src -> $dst"
    for p in "${profiles[@]}"; do
        if ! "$varlo" --quiet --profile "$p" --rate "$dst" "$work/t$src.wav" "$work/o.wav" 2>/dev/null; then
            printf ' %-24s |' refused
            continue
        fi
        read -r lag _ _ < <("$quality" lag "$work/t$src.wav" "$work/o.wav" 997)
        plan=$("$planinfo" "$src" "$dst" | awk -v p="$p" '$1 == p { print $NF }')
        printf ' %-24s |' "$(printf '%+.4f, %+.4f' "$lag" "$plan")"
        way=$([ "$src" -lt "$dst" ] && echo up || echo down)
        k=$p,$way
        if [ -z "${lo[$k]:-}" ]; then
            lo[$k]=$lag hi[$k]=$lag lopair[$k]=$pair hipair[$k]=$pair
        else
            if awk -v a="$lag" -v b="${lo[$k]}" 'BEGIN { exit !(a < b) }'; then lo[$k]=$lag lopair[$k]=$pair; fi
            if awk -v a="$lag" -v b="${hi[$k]}" 'BEGIN { exit !(a > b) }'; then hi[$k]=$lag hipair[$k]=$pair; fi
        fi
    done
    echo
done
echo
for p in "${profiles[@]}"; do
    for way in up down; do
        k=$p,$way
        [ -n "${lo[$k]:-}" ] || continue
        printf '%s, %s: measured lag %+.4f (%s) to %+.4f (%s) output frames\n' "$p" "$way" "${lo[$k]}" \
            "${lopair[$k]/:/ -> }" "${hi[$k]}" "${hipair[$k]/:/ -> }"
    done
done
