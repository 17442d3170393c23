#!/usr/bin/env bash
# The library as installed: staged under a DESTDIR and a prefix, its header,
# libvarlo.so.1 (exporting the C API and nothing else, each name in the
# version node that brought it), the pkg-config file and the CMake package
# build programs that work; the C API gives the program's words
# (tests/capi_test.c) and files (tests/capi_files.c); a program built
# against the 1.30 header (a copy in tests/abi130) and one built against the
# tree's get their version's layout and defaults (tests/capi_abi.c); the
# facts and frames of files match other tools' (tests/capi_info.c); the
# examples build and convert; and varlo(3) covers the header.
#
#   tests/capi.sh BUILD_DIR
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
fail=0
bad() { echo "FAIL: $*"; fail=1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
prefix=/opt/varlo-capi
root=$stage$prefix
work=$stage/work
mkdir -p "$work"

DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; echo "FAIL: cmake --install"; exit 1; }
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
libdir=${libdir:-lib}
[ "${libdir#/}" = "$libdir" ] || { echo "FAIL: an absolute CMAKE_INSTALL_LIBDIR ($libdir) is not staged here"; exit 1; }
version=$("$build/varlo" --version | awk '{print $2}')
header=$src/include/varlo/varlo.h

# The files and the library's links.
cmp -s "$header" "$root/include/varlo/varlo.h" || bad "include/varlo/varlo.h is not the header of the tree"
versionh=$root/include/varlo/version.h
cmp -s "$build/include/varlo/version.h" "$versionh" || bad "include/varlo/version.h is not the one the build made"
macros=$(for part in MAJOR MINOR PATCH; do
    sed -n "s/^#define VARLO_VERSION_$part \([0-9]*\)\$/\1/p" "$versionh"
done | paste -sd.)
[ "$macros" = "$version" ] || bad "VARLO_VERSION_MAJOR, _MINOR and _PATCH give $macros, the program $version"
lib=$root/$libdir/libvarlo.so.1
[ "$(readlink "$root/$libdir/libvarlo.so")" = libvarlo.so.1 ] || bad "libvarlo.so is not a link to libvarlo.so.1"
[ "$(readlink "$lib")" = "libvarlo.so.$version" ] || bad "libvarlo.so.1 is not a link to libvarlo.so.$version"
[ -f "$root/$libdir/libvarlo.so.$version" ] && [ ! -L "$root/$libdir/libvarlo.so.$version" ] ||
    bad "libvarlo.so.$version is not a file"
readelf -d "$lib" | grep 'SONAME.*\[libvarlo\.so\.1\]' >/dev/null || bad "the SONAME is not libvarlo.so.1: $(readelf -d "$lib" | grep SONAME)"

# Exported: exactly the functions the header declares and varlo_options_init,
# the 1.30 function its macro replaces; the names of 1.30 in VARLO_1, which
# keeps them, those of 1.31 in VARLO_1.31, every later one in VARLO_1.32
# (and the version nodes, absolute symbols).
v1=$(printf '%s\n' varlo_delete varlo_error_text varlo_new varlo_options_init varlo_output_length \
    varlo_output_room varlo_peak varlo_process varlo_status_text varlo_version)
declared=$(grep -E '^VARLO_API' "$header" | grep -oE 'varlo_[a-z_0-9]+\(' | tr -d '(' | sort -u)
[ -n "$declared" ] || bad "no function read from the header"
grep -q '^#define varlo_options_init(o) varlo_options_init_sized((o), sizeof \*(o))$' "$header" ||
    bad "the header's varlo_options_init is not the macro over varlo_options_init_sized"
# name@@NODE of every defined function and the nodes, as readelf reads them
symbols=$(readelf --dyn-syms -W "$lib" | awk '$7 != "UND" && $4 == "FUNC" {print $8}' | sort)
nodes=$(readelf --dyn-syms -W "$lib" | awk '$7 == "ABS" && $4 == "OBJECT" {print $8}' | sort)
v132=$(printf '%s\n' varlo_batch_plan varlo_batch_count varlo_batch_source varlo_batch_destination \
    varlo_batch_format varlo_batch_action varlo_batch_message varlo_batch_not_audio varlo_batch_free \
    varlo_manifest_line varlo_free | sort)
want=$( (sed 's/$/@@VARLO_1/' <<<"$v1"
    sed 's/$/@@VARLO_1.32/' <<<"$v132"
    comm -23 <(echo "$declared") <(sort <<<"$v1"$'\n'"$v132") | sed 's/$/@@VARLO_1.31/') | sort)
[ "$symbols" = "$want" ] || bad "exported symbols and their versions are not the header's:
$(diff <(echo "$want") <(echo "$symbols"))"
[ "$nodes" = "$(printf 'VARLO_1\nVARLO_1.31\nVARLO_1.32')" ] || bad "version nodes: $nodes"
# nm agrees (nm before binutils 2.35 shows no versions at all)
nmsymbols=$(nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sort)
[ "$nmsymbols" = "$symbols" ] || [ "$nmsymbols" = "$(sed 's/@.*//' <<<"$symbols")" ] ||
    bad "nm -D reads other symbols: $nmsymbols"

# pkg-config: the prefix installed under, the version of the program; in the
# stage, the flags lead into it.
export PKG_CONFIG_PATH=$root/$libdir/pkgconfig PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig
[ "$(pkg-config --modversion varlo)" = "$version" ] ||
    bad "pkg-config --modversion varlo: $(pkg-config --modversion varlo 2>&1), the program: $version"
[ "$(pkg-config --variable=prefix varlo)" = "$prefix" ] ||
    bad "the pkg-config prefix is $(pkg-config --variable=prefix varlo), not $prefix"
export PKG_CONFIG_SYSROOT_DIR=$stage
flags=$(pkg-config --cflags --libs varlo) || bad "pkg-config --cflags --libs varlo"
[[ $flags == *"-I$root/include"* && $flags == *"-L$root/$libdir"* && $flags == *-lvarlo* ]] ||
    bad "pkg-config flags not into the stage: $flags"
export LD_LIBRARY_PATH=$root/$libdir

# C programs against the staged library, as a user builds them; against a
# sanitized library, sanitized as well, so that its runtime comes first.
cflags=(-std=c11 -Wall -Wextra -Werror -O2)
sanitize=()
if grep -q '^VARLO_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
    cflags+=(-fsanitize=address,undefined -fno-sanitize-recover=all)
    sanitize=(-DCMAKE_C_FLAGS=-fsanitize=address,undefined)
fi
build_c() { # OUT SOURCE EXTRA... (with $first before the library's flags)
    local out=$1 source=$2
    shift 2
    # shellcheck disable=SC2086
    cc "${cflags[@]}" ${first:-} "$source" -o "$work/$out" $flags "$@" || { bad "$source does not build"; return 1; }
}
if build_c capi_test "$src/tests/capi_test.c" -pthread -lm; then
    ldd "$work/capi_test" | grep "libvarlo\.so\.1 => $root/" >/dev/null || bad "capi_test does not load the staged library"
    "$work/capi_test" "$build/varlo" "$work" "$version" || bad "capi_test"
fi
# The options across versions: a program built as against 1.30 (its header
# first in the search path), and one against this header.
if first=-I$src/tests/abi130 build_c capi_abi130 "$src/tests/capi_abi.c" -lm; then
    "$work/capi_abi130" || bad "capi_abi against the 1.30 header"
    readelf --dyn-syms -W "$work/capi_abi130" | grep -q 'varlo_options_init@VARLO_1 ' ||
        bad "the 1.30 program does not call varlo_options_init of VARLO_1"
fi
if build_c capi_abi "$src/tests/capi_abi.c" -lm; then
    "$work/capi_abi" || bad "capi_abi against the header"
fi

# Facts and frames of files (tests/capi_info.c), against the flac tool and
# sox on the same files.
if command -v flac >/dev/null && command -v sox >/dev/null; then
    sox -n -r 44100 -c 2 -b 16 "$work/tone-tagged.wav" synth 0.3 sine 440 sine 660
    printf '\x89PNG\r\n\x1a' >"$work/pic.png"
    flac -s -f --tag="TITLE=A title" --tag=ARTIST=Someone --picture="3|image/png||2x3x24|$work/pic.png" \
        -o "$work/tagged.flac" "$work/tone-tagged.wav"
    metaflac --show-md5sum "$work/tagged.flac" >"$work/tagged.md5"
    flac -s -d -f --force-raw-format --endian=little --sign=signed -o "$work/tagged.raw" "$work/tagged.flac"
    sox -n -r 48000 -c 2 -b 24 "$work/s24.wav" synth 0.2 sine 1000 sine 300
    sox "$work/s24.wav" -t raw -e signed -b 32 "$work/s24.raw"
    head -c 4000 /dev/urandom | tr '\000RfI' 'abcd' >"$work/noise.bin"
    # Half of a FLAC file; and one with a warning at open (5000 application
    # blocks, beyond the 4096 items carried) and one at its end (an MD5 that
    # is not its samples').
    sox -n -r 44100 -c 2 -b 16 "$work/tone2s.wav" synth 2 sine 440
    flac -s -f -o "$work/whole.flac" "$work/tone2s.wav"
    head -c $(($(stat -c %s "$work/whole.flac") / 2)) "$work/whole.flac" >"$work/half.flac"
    /usr/bin/python3 - "$src/tools" "$work/warned.flac" <<'PY' || bad "cannot write warned.flac"
import sys
sys.path.insert(0, sys.argv[1])
import bigmeta
bigmeta.flacwith([bigmeta.block(2, b"test" + b"x") for _ in range(5000)], sys.argv[2])
b = bytearray(open(sys.argv[2], "rb").read())
b[8 + 18] ^= 0xFF  # the first byte of STREAMINFO's MD5
open(sys.argv[2], "wb").write(b)
PY
    if build_c capi_info "$src/tests/capi_info.c"; then
        "$work/capi_info" "$src/tests/fixtures" "$work" || bad "capi_info"
    fi
else
    echo "flac or sox not found: tests/capi_info.c is not run"
fi

# The examples: a file in random pieces gives the program's samples (its
# file, for a plain 16-bit WAV source); a whole buffer gives the stream's
# length.
if build_c stream "$src/examples/stream.c"; then
    "$build/tonegen" "$work/tone16.wav" 44100 16 2 1 >/dev/null
    if "$work/stream" "$work/tone16.wav" "$work/stream16.wav" 48000 2>"$work/stream.log"; then
        "$build/varlo" --quiet --rate 48000 "$work/tone16.wav" "$work/varlo16.wav"
        cmp -s "$work/stream16.wav" "$work/varlo16.wav" ||
            bad "examples/stream: 16-bit 44100 -> 48000 is not the program's file: $(cmp "$work/stream16.wav" "$work/varlo16.wav" 2>&1)"
    else
        bad "examples/stream: $(cat "$work/stream.log")"
    fi
    # Sources of every kind the example reads: the samples are the program's
# at the same word length.
    sources=("$work/tone16.wav 22050 16")
    if command -v sox >/dev/null; then
        sox -n -r 96000 -c 2 -b 24 "$work/sox24.wav" synth 0.3 sine 1000 sine 300  # WAVE_FORMAT_EXTENSIBLE
        sox -n -r 22050 -c 1 -b 8 "$work/sox8.wav" synth 0.3 sine 500
        sources+=("$work/sox24.wav 44100 24" "$work/sox8.wav 32000 8")
    fi
    if command -v ffmpeg >/dev/null; then
        ffmpeg -v error -y -f lavfi -i "sine=frequency=700:sample_rate=48000:duration=0.3" -ac 2 -c:a pcm_f32le \
            "$work/fffloat.wav"
        sources+=("$work/fffloat.wav 44100 32f")
    fi
    if command -v flac >/dev/null; then
        sox -n -r 48000 -c 2 -b 24 "$work/for20.wav" synth 0.3 sine 900 2>/dev/null &&
            flac -s -f --bps=20 -o "$work/flac20.flac" "$work/for20.wav" 2>/dev/null &&
            sources+=("$work/flac20.flac 44100 24")
        [ -f "$work/tagged.flac" ] && sources+=("$work/tagged.flac 48000 16")
    fi
    for entry in "${sources[@]}"; do
        read -r file rate bits <<<"$entry"
        out=$work/stream-out.wav
        if "$work/stream" "$file" "$out" "$rate" 2>"$work/stream.log"; then
            "$build/varlo" --quiet --rate "$rate" --bits "$bits" --format wav "$file" "$work/varlo-out.wav"
            /usr/bin/python3 - "$out" "$work/varlo-out.wav" <<'PY' || bad "examples/stream: $(basename "$file") to $rate Hz: not the program's samples"
import struct, sys
def data(p):
    b = open(p, "rb").read()
    at = 12
    while at + 8 <= len(b):
        n = struct.unpack("<I", b[at + 4:at + 8])[0]
        if b[at:at + 4] == b"data":
            return b[at + 8:at + 8 + n]
        at += 8 + n + (n & 1)
sys.exit(0 if data(sys.argv[1]) == data(sys.argv[2]) and data(sys.argv[1]) else 1)
PY
        else
            bad "examples/stream: $(basename "$file"): $(cat "$work/stream.log")"
        fi
    done
    # A failure leaves the destination as it was (absent, or an old file)
    # and nothing of its own beside it; the source is never written over.
    fails=$work/fails
    mkdir -p "$fails"
    cp "$work/tone16.wav" "$fails/source.wav"
    ln -s source.wav "$fails/link.wav"
    echo old >"$fails/old.wav"
    cases=("a rate of 0 Hz|$work/tone16.wav|$fails/none.wav|0|"
        "a rate of 44.1k|$work/tone16.wav|$fails/none.wav|44.1k|"
        "a rate of abc|$work/tone16.wav|$fails/old.wav|abc|"
        "a missing source|$work/missing.flac|$fails/none.wav|48000|No such file"
        "the source as the destination|$fails/source.wav|$fails/source.wav|48000|is the source"
        "the source through a link|$fails/source.wav|$fails/link.wav|48000|is the source")
    if command -v flac >/dev/null; then
        # A frame damaged past the first second: the conversion fails midway.
        "$build/tonegen" "$fails/long.wav" 44100 16 2 2 >/dev/null
        flac -s -f -o "$fails/damaged.flac" "$fails/long.wav" && rm "$fails/long.wav" &&
            printf 'garbage%.0s' {1..200} | dd of="$fails/damaged.flac" bs=1 seek=50000 conv=notrunc 2>/dev/null &&
            cases+=("a damaged source|$fails/damaged.flac|$fails/old.wav|48000|damaged")
    fi
    # A device is written, never replaced or removed (as root, a removed
    # node would be gone): a private copy of /dev/full.
    device=0
    if mknod "$fails/full" c 1 7 2>/dev/null; then
        device=1
        cases+=("a device that is full|$work/tone16.wav|$fails/full|48000|No space left")
    fi
    for entry in "${cases[@]}"; do
        IFS='|' read -r what from to rate says <<<"$entry"
        "$work/stream" "$from" "$to" "$rate" 2>"$work/stream.log" && bad "examples/stream: $what was not refused"
        [ -z "$says" ] || grep -q "$says" "$work/stream.log" || bad "examples/stream: $what: $(cat "$work/stream.log")"
        [ ! -e "$fails/none.wav" ] || bad "examples/stream: $what left $fails/none.wav"
        [ "$(cat "$fails/old.wav")" = old ] || bad "examples/stream: $what changed the existing $fails/old.wav"
        cmp -s "$fails/source.wav" "$work/tone16.wav" && [ -L "$fails/link.wav" ] ||
            bad "examples/stream: $what changed the source"
        [ $device = 0 ] || [ -c "$fails/full" ] || bad "examples/stream: $what replaced or removed a device"
        [ -z "$(find "$fails" -name '.stream-*')" ] || bad "examples/stream: $what left $(find "$fails" -name '.stream-*')"
        rm -f "$fails/none.wav"
    done
    # A link as the destination: the file it leads to is replaced, with its
    # permissions, and the link stays.
    cp "$work/tone16.wav" "$fails/target.wav"
    chmod 640 "$fails/target.wav"
    ln -s target.wav "$fails/to-target.wav"
    if "$work/stream" "$work/tone16.wav" "$fails/to-target.wav" 48000 2>"$work/stream.log"; then
        [ -L "$fails/to-target.wav" ] && cmp -s "$fails/target.wav" "$work/stream16.wav" &&
            [ "$(stat -c %a "$fails/target.wav")" = 640 ] ||
            bad "examples/stream: through a link: $(ls -l "$fails/to-target.wav" "$fails/target.wav")"
    else
        bad "examples/stream: through a link: $(cat "$work/stream.log")"
    fi
fi
if build_c oneshot "$src/examples/oneshot.c" -lm; then
    if "$work/oneshot" 44100 48000 1 "$work/oneshot.raw" 2>"$work/oneshot.log"; then
        # floor(44100 x 48000 / 44100) + 2 stereo float frames
        [ "$(stat -c %s "$work/oneshot.raw")" = $((48002 * 8)) ] ||
            bad "examples/oneshot: $(stat -c %s "$work/oneshot.raw") bytes, not $((48002 * 8))"
    else
        bad "examples/oneshot: $(cat "$work/oneshot.log")"
    fi
    for args in "44.1k 48000 1" "44100 abc 1" "44100 48000 1s"; do
        # shellcheck disable=SC2086
        "$work/oneshot" $args "$work/oneshot-bad.raw" 2>/dev/null && bad "examples/oneshot: $args was taken"
        [ ! -e "$work/oneshot-bad.raw" ] || bad "examples/oneshot: $args wrote a file"
    done
fi

# Files: varlo_convert_file against the program (tests/capi_files.c), and
# the example that converts a file with it.
files=$work/files
mkdir -p "$files"
"$build/tonegen" "$files/tone16.wav" 44100 16 2 1 >/dev/null
"$build/tonegen" "$files/tone24.wav" 96000 24 2 0.5 >/dev/null
"$build/tonegen" "$files/long.wav" 96000 24 2 10 >/dev/null
"$build/varlo" --quiet --att -5 "$files/tone16.wav" "$files/loud.wav"
if command -v flac >/dev/null; then
    flac -s --tag=ARTIST=Somebody --tag=TITLE=Tone -o "$files/tagged.flac" "$files/tone24.wav" ||
        bad "flac cannot write the tagged source"
    if build_c capi_files "$src/tests/capi_files.c" -lm; then
        "$work/capi_files" "$build/varlo" "$files" || bad "capi_files"
    fi
else
    echo "flac not found: varlo_convert_file is not checked (apt-get install flac)"
fi
if build_c convert "$src/examples/convert.c"; then
    if "$work/convert" "$files/tone24.wav" "$files/ex.flac" 44100 16 2>"$work/convert.log"; then
        "$build/varlo" --quiet --profile high --rate 44100 --bits 16 --dither "$files/tone24.wav" "$files/ref.flac"
        cmp -s "$files/ex.flac" "$files/ref.flac" ||
            bad "examples/convert: 96000 -> 44100, 16 bits is not the program's file: $(cmp "$files/ex.flac" "$files/ref.flac" 2>&1)"
    else
        bad "examples/convert: $(cat "$work/convert.log")"
    fi
    echo old >"$files/kept.wav"
    if "$work/convert" "$files/missing.wav" "$files/kept.wav" 2>"$work/convert.log"; then
        bad "examples/convert succeeded without a source"
    else
        grep -q "No such file or directory" "$work/convert.log" || bad "examples/convert: $(cat "$work/convert.log")"
        [ "$(cat "$files/kept.wav")" = old ] || bad "examples/convert: a failed conversion changed its destination"
    fi
    # What is not a whole number is no rate or word length (not 44 Hz, nor
    # 0, the source's rate).
    for args in "44.1k 16" "abc 16" "44100 16bit" "48000 -"; do
        read -r rate bits <<<"$args"
        "$work/convert" "$files/tone24.wav" "$files/kept.wav" "$rate" "$bits" 2>"$work/convert.log" &&
            bad "examples/convert: rate $rate, bits $bits were taken"
        grep -q "is not a" "$work/convert.log" || bad "examples/convert: rate $rate, bits $bits: $(cat "$work/convert.log")"
        [ "$(cat "$files/kept.wav")" = old ] || bad "examples/convert: rate $rate, bits $bits changed the destination"
    done
    # 32f: floating point, not dithered.
    if "$work/convert" "$files/tone24.wav" "$files/ex32f.wav" 0 32f 2>"$work/convert.log"; then
        "$build/varlo" --quiet --profile high --bits 32f "$files/tone24.wav" "$files/ref32f.wav"
        cmp -s "$files/ex32f.wav" "$files/ref32f.wav" || bad "examples/convert: 32f is not the program's file"
    else
        bad "examples/convert: 32f: $(cat "$work/convert.log")"
    fi
fi

# A CMake project: find_package(varlo) gives varlo::varlo, of this major
# version only.
mkdir -p "$work/cmake"
cat >"$work/cmake/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(usevarlo C)
find_package(varlo ${WANT} REQUIRED)
add_executable(usevarlo main.c)
target_link_libraries(usevarlo PRIVATE varlo::varlo)
EOF
printf '#include <stdio.h>\n#include <varlo/varlo.h>\nint main(void) { puts(varlo_version()); return 0; }\n' \
    >"$work/cmake/main.c"
major=${version%%.*}
if cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_PREFIX_PATH="$root" -DWANT="$major.0" "${sanitize[@]}" \
        >"$work/cmake.log" 2>&1 && cmake --build "$work/cmake/build" >>"$work/cmake.log" 2>&1; then
    [ "$(env -u LD_LIBRARY_PATH "$work/cmake/build/usevarlo")" = "$version" ] ||
        bad "the CMake project's program does not print $version"
else
    bad "a CMake project with find_package(varlo): $(cat "$work/cmake.log")"
fi
cmake -S "$work/cmake" -B "$work/cmake/build2" -DCMAKE_PREFIX_PATH="$root" -DWANT=$((major + 1)) \
    >"$work/cmake.log" 2>&1 && bad "find_package(varlo $((major + 1))) accepted version $version"

# varlo(3): renders without warnings, carries the version, and documents
# every function, type, constant and options field of the header.
man3=$root/share/man/man3/varlo.3
if [ ! -f "$man3" ]; then
    bad "share/man/man3/varlo.3 is not installed"
elif command -v groff >/dev/null; then
    [ -z "$(groff -man -ww -z "$man3" 2>&1)" ] || bad "varlo(3) has warnings: $(groff -man -ww -z "$man3" 2>&1)"
    grep -qF "\"varlo $version\"" "$man3" || bad "varlo(3) does not carry \"varlo $version\""
    code=$(cat "$header" "$root/include/varlo/version.h" | perl -0pe 's{/\*.*?\*/}{}gs')
    names=$(grep -oE '\b(varlo_[a-z_0-9]+|VARLO_[A-Z_0-9]+)\b' <<<"$code" | grep -vE '^VARLO_(API|VARLO_H|VERSION_H)$' | sort -u)
    for n in $names VARLO_ISA; do
        grep -qE "(^|[^A-Za-z_])$n([^A-Za-z_0-9]|$)" "$man3" || bad "varlo(3) does not mention $n"
    done
    # The fields of a struct of the header: the lines of its last typedef
    # struct block.
    structfields() {
        awk -v name="$1" '/^typedef struct \{/ {body = ""; inside = 1; next}
            inside && $0 ~ "^} " name ";" {print body; inside = 0; next}
            inside {body = body "\n" $0}' <<<"$code" | grep -oE '[a-z_0-9]+ *[;,]' | tr -d ' ;,'
    }
    for s in varlo_options varlo_file_facts; do
        fields=$(structfields "$s")
        [ "$(wc -w <<<"$fields")" -ge 10 ] || bad "too few $s fields read from the header: $fields"
        for f in $fields; do
            # an entry is headed by the field's declaration: .B const char *profile
            grep -qE "^\.B (const )?([a-z_0-9]+ )+\*?([a-z_0-9]+, \*?)*$f(,|$)" "$man3" ||
                bad "varlo(3) has no entry for the $s field $f"
        done
    done
    # The file functions' structs: every field has an entry headed by its
    # declaration.
    for st in varlo_file_options varlo_file_report; do
        fields=$(sed -n "/^typedef struct $st {/,/} $st;/p" <<<"$code" | sed -E 's/\(\*([a-z_]+)\)\(.*\);/\1;/' |
            grep -oE '[a-z_]+(\[[0-9]+\])? *[;,]' | sed -E 's/(\[[0-9]+\])? *[;,]$//' | grep -vx "$st")
        [ "$(wc -w <<<"$fields")" -ge 10 ] || bad "too few $st fields read from the header: $fields"
        for f in $fields; do
            grep -qE "^\.B [^ ].*[^a-z_]$f([^a-z_0-9]|\$)" "$man3" || bad "varlo(3) has no entry for the $st field $f"
        done
    done
else
    echo "groff not found: varlo(3) is not checked (apt-get install groff-base)"
fi
exit $fail
