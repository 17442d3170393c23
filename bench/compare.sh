#!/usr/bin/env bash
# Whole conversions by build/varlo against the converters its users would
# otherwise pick, on two long test files:
#   (every profile of varlo, each also on one thread)
#   10 minutes of 16-bit stereo at 44100 Hz converted to 48000 Hz,
#   5 minutes of 24-bit stereo at 96000 Hz converted to 44100 Hz,
#   the same 96000 Hz file converted to 16-bit 44100 Hz with noise-shaped dither.
# Every round runs each program once, in turn, so that a change in the
# machine's load touches all of them alike.  The table gives the median wall
# time, the median CPU time (user + system), both as ratios to ffmpeg with
# soxr at precision 28, and the largest peak resident set.  Below the tables
# without dither, varlo high's wall and CPU times are also given as ratios to
# ffmpeg's soxr at precision 28 with its pass band widened to cutoff=0.995.
# A peer that is not installed is skipped with a line that says how to get it.
# Two last tables set the standard and fast profiles' figures, and the high
# profile's against soxr with cutoff=0.995, against their speed targets and
# say which are met.  Every program runs pinned to the same CORES
# (default 0-3 when taskset is there and the machine has 4 cores; CORES=all
# leaves them free).
#
#   bench/compare.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
rounds=${2:-5}
work=$build/bench-compare
varlo=$build/varlo
tonegen=$build/tonegen

[ -x "$varlo" ] && [ -x "$tonegen" ] || { echo "build first: make build" >&2; exit 1; }
if [ ! -x /usr/bin/time ]; then
    echo "/usr/bin/time is needed for the peak memory: apt-get install time" >&2
    exit 1
fi
have_sox=1 have_ffmpeg=1
command -v sox >/dev/null 2>&1 || { have_sox=0; echo "skipping SoX: not installed (apt-get install sox)"; }
if ! command -v ffmpeg >/dev/null 2>&1; then
    have_ffmpeg=0
    echo "skipping ffmpeg: not installed (apt-get install ffmpeg)"
elif ! ffmpeg -hide_banner -h filter=aresample 2>/dev/null | grep -q soxr; then
    echo "note: this ffmpeg has no soxr resampler; its rows will fail"
fi

cores=${CORES:-}
if [ -z "$cores" ]; then
    cores=all
    if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 4 ]; then cores=0-3; fi
fi
pin=()
[ "$cores" != all ] && pin=(taskset -c "$cores")

mkdir -p "$work"
[ -f "$work/in44.wav" ] || "$tonegen" "$work/in44.wav" 44100 16 2 600 >/dev/null
[ -f "$work/in96.wav" ] || "$tonegen" "$work/in96.wav" 96000 24 2 300 >/dev/null
out=$work/out.wav

# Each case: a label, then the command (one line, split on blanks).
# "@in" and "@out" stand for the input and output files.
cases_for() {
    local rate=$1 bits=$2 dither=$3
    local fmt="pcm_s${bits}le"
    if [ "$dither" = 0 ]; then
        echo "varlo standard|$varlo --quiet --rate $rate --bits $bits @in @out"
        echo "varlo fast|$varlo --quiet --profile fast --rate $rate --bits $bits @in @out"
        echo "varlo high|$varlo --quiet --profile high --rate $rate --bits $bits @in @out"
        echo "varlo high, 1 thread|$varlo --quiet --profile high --threads 1 --rate $rate --bits $bits @in @out"
        echo "varlo standard, 1 thread|$varlo --quiet --threads 1 --rate $rate --bits $bits @in @out"
        echo "varlo fast, 1 thread|$varlo --quiet --profile fast --threads 1 --rate $rate --bits $bits @in @out"
        [ $have_sox = 1 ] && echo "sox rate -v -s|sox @in -b $bits @out rate -v -s $rate"
        if [ $have_ffmpeg = 1 ]; then
            echo "ffmpeg soxr prec 28|ffmpeg -nostdin -hide_banner -loglevel error -y -i @in -af aresample=$rate:resampler=soxr:precision=28 -c:a $fmt @out"
            echo "ffmpeg soxr 28 cutoff .995|ffmpeg -nostdin -hide_banner -loglevel error -y -i @in -af aresample=$rate:resampler=soxr:precision=28:cutoff=0.995 -c:a $fmt @out"
            echo "ffmpeg default|ffmpeg -nostdin -hide_banner -loglevel error -y -i @in -af aresample=$rate -c:a $fmt @out"
        fi
    else
        echo "varlo --dither 3|$varlo --quiet --rate $rate --bits $bits --dither 3 @in @out"
        echo "varlo --dither 0|$varlo --quiet --rate $rate --bits $bits --dither 0 @in @out"
        [ $have_sox = 1 ] && echo "sox rate -v -s, dither -s|sox @in -b $bits @out rate -v -s $rate dither -s"
        [ $have_ffmpeg = 1 ] &&
            echo "ffmpeg soxr prec 28|ffmpeg -nostdin -hide_banner -loglevel error -y -i @in -af aresample=$rate:resampler=soxr:precision=28:dither_method=shibata -c:a $fmt @out"
    fi
    return 0
}

median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "varlo: $({ "$varlo" 2>&1 || true; } | sed -n 1p)"
[ $have_sox = 1 ] && echo "SoX: $(sox --version 2>&1 | head -n 1)"
[ $have_ffmpeg = 1 ] && echo "ffmpeg: $(ffmpeg -hide_banner -version 2>&1 | head -n 1)"
echo "machine: $(nproc) usable cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "rounds: $rounds, each program once per round in turn; medians of the rounds, largest peak memory"
echo "cores: $cores"
declare -A got
echo

for conv in "in44.wav 48000 16 0" "in96.wav 44100 24 0" "in96.wav 44100 16 3"; do
    read -r input rate bits dither <<<"$conv"
    label="$([ "$input" = in44.wav ] && echo "44100 16-bit 10 min" || echo "96000 24-bit 5 min") -> $rate ${bits}-bit"
    mapfile -t cases < <(cases_for "$rate" "$bits" "$dither")
    for i in "${!cases[@]}"; do rm -f "$work/case$i"; done
    for _ in $(seq "$rounds"); do
        for i in "${!cases[@]}"; do
            cmd=${cases[$i]#*|}
            cmd=${cmd//@in/$work/$input}
            cmd=${cmd//@out/$out}
            # shellcheck disable=SC2086
            if ! /usr/bin/time -o "$work/last" -f "%e %U %S %M" "${pin[@]}" $cmd >/dev/null 2>"$work/err"; then
                echo "failed: $cmd" >&2
                cat "$work/err" >&2
                exit 1
            fi
            cat "$work/last" >>"$work/case$i"
        done
    done
    # The reference for the ratios: ffmpeg with soxr.
    ref_wall="" ref_cpu=""
    for i in "${!cases[@]}"; do
        if [ "${cases[$i]%%|*}" = "ffmpeg soxr prec 28" ]; then
            ref_wall=$(awk '{print $1}' "$work/case$i" | median)
            ref_cpu=$(awk '{print $2 + $3}' "$work/case$i" | median)
        fi
    done
    echo "$label"
    printf '| %-26s | %7s | %7s | %10s | %10s | %8s |\n' program "wall s" "cpu s" "wall/soxr" "cpu/soxr" "peak MiB"
    printf '|%s|%s|%s|%s|%s|%s|\n' ---------------------------- --------- --------- ------------ ------------ ----------
    for i in "${!cases[@]}"; do
        wall=$(awk '{print $1}' "$work/case$i" | median)
        cpu=$(awk '{print $2 + $3}' "$work/case$i" | median)
        mem=$(awk '{print $4}' "$work/case$i" | sort -n | tail -n 1)
        rw=- rc=-
        if [ -n "$ref_wall" ]; then
            rw=$(awk -v a="$wall" -v b="$ref_wall" 'BEGIN {printf "%.2f", a / b}')
            rc=$(awk -v a="$cpu" -v b="$ref_cpu" 'BEGIN {printf "%.2f", a / b}')
        fi
        printf '| %-26s | %7.2f | %7.2f | %10s | %10s | %8.1f |\n' "${cases[$i]%%|*}" "$wall" "$cpu" "$rw" "$rc" \
            "$(awk -v k="$mem" 'BEGIN {print k / 1024}')"
        got[$input$dither,${cases[$i]%%|*},wall]=$wall
        got[$input$dither,${cases[$i]%%|*},cpu]=$cpu
        got[$input$dither,${cases[$i]%%|*},mem]=$mem
        case ${cases[$i]%%|*} in
            "varlo high") high_wall=$wall high_cpu=$cpu ;;
            "ffmpeg soxr 28 cutoff .995") wide_wall=$wall wide_cpu=$cpu ;;
        esac
    done
    if [ -n "${high_wall:-}" ] && [ -n "${wide_wall:-}" ]; then
        awk -v hw="$high_wall" -v hc="$high_cpu" -v ww="$wide_wall" -v wc="$wide_cpu" \
            'BEGIN {printf "varlo high against ffmpeg soxr 28 cutoff .995: wall %.2f, cpu %.2f\n", hw / ww, hc / wc}'
    fi
    unset high_wall high_cpu wide_wall wide_cpu
    echo
done
rm -f "$out" "$work/last" "$work/err"

# The targets: a ratio of two figures measured above, and its limit.
target() {
    local what=$1 a=$2 b=$3 limit=$4
    if [ -z "$a" ] || [ -z "$b" ]; then
        printf '| %-58s | %8s | %6s | %s |\n' "$what" "-" "$limit" "not measured"
        return
    fi
    awk -v w="$what" -v a="$a" -v b="$b" -v l="$limit" \
        'BEGIN { r = a / b; printf "| %-58s | %8.2f | %6.2f | %s |\n", w, r, l, (r <= l ? "met" : "missed") }'
}
s=varlo\ standard x=ffmpeg\ soxr\ prec\ 28 one="varlo standard, 1 thread" f=varlo\ fast fone="varlo fast, 1 thread"
echo "Speed targets of the standard and fast profiles (ratios of the medians above)"
printf '| %-58s | %8s | %6s | %s |\n' target measured limit ""
printf '|%s|%s|%s|%s|\n' ------------------------------------------------------------ ---------- -------- --------
for pair in "in44.wav0|44.1 -> 48 kHz|1.70" "in96.wav0|96 -> 44.1 kHz|2.00"; do
    IFS='|' read -r k what soxrlimit <<<"$pair"
    target "cpu, standard 1 thread / ffmpeg soxr 28, $what" "${got[$k,$one,cpu]:-}" "${got[$k,$x,cpu]:-}" "$soxrlimit"
    target "cpu, fast 1 thread / standard 1 thread, $what" "${got[$k,$fone,cpu]:-}" "${got[$k,$one,cpu]:-}" 0.60
    target "wall, fast / standard, default threads, $what" "${got[$k,$f,wall]:-}" "${got[$k,$s,wall]:-}" 1.00
    target "cpu, fast / standard, default threads, $what" "${got[$k,$f,cpu]:-}" "${got[$k,$s,cpu]:-}" 1.00
    target "cpu, standard default threads / 1 thread, $what" "${got[$k,$s,cpu]:-}" "${got[$k,$one,cpu]:-}" 1.25
    target "wall, standard default threads / 1 thread, $what" "${got[$k,$s,wall]:-}" "${got[$k,$one,wall]:-}" 0.60
    target "peak memory / 16 MiB, stereo, standard, $what" "${got[$k,$s,mem]:-}" 16384 1.00
done
echo "The transform against FFTW (at most 1.0 from 4096 to 65536 points): make bench."
echo
h="varlo high" hone="varlo high, 1 thread" w="ffmpeg soxr 28 cutoff .995"
echo "Speed targets of the high profile, against soxr with the same pass band (ratios of the medians above)"
printf '| %-58s | %8s | %6s | %s |\n' target measured limit ""
printf '|%s|%s|%s|%s|\n' ------------------------------------------------------------ ---------- -------- --------
for pair in "in44.wav0|44.1 -> 48 kHz" "in96.wav0|96 -> 44.1 kHz"; do
    IFS='|' read -r k what <<<"$pair"
    target "cpu, high 1 thread / soxr 28 cutoff .995, $what" "${got[$k,$hone,cpu]:-}" "${got[$k,$w,cpu]:-}" 0.80
    target "wall, high default threads / soxr 28 cutoff .995, $what" "${got[$k,$h,wall]:-}" "${got[$k,$w,wall]:-}" 0.60
    target "cpu, high default threads / soxr 28 cutoff .995, $what" "${got[$k,$h,cpu]:-}" "${got[$k,$w,cpu]:-}" 1.00
done
