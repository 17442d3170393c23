#!/usr/bin/env bash
# The options the program knows are the options its documents describe: every
# option of the usage text and -h, --help and --version appear in the manual
# page, the README and the bash completion; the manual page renders without
# a warning; the completion completes what it should.
#
#   tests/docs.sh BUILD_DIR
set -uo pipefail
cd "$(dirname "$0")/.."
build=$1
fail=0
bad() { echo "FAIL: $*"; fail=1; }

usage=$("$build/varlo" --help) || bad "--help failed"
options=$(grep -oE -- '--[a-z]+(-[a-z]+)*' <<<"$usage" | sort -u)
options="$options -h --help --version"
[ "$(wc -w <<<"$options")" -ge 14 ] || bad "too few options read from --help: $options"

man=$(groff -man -Tutf8 -P-cbou "$build/varlo.1" 2>&1)
warnings=$(groff -man -ww -z "$build/varlo.1" 2>&1)
[ -z "$warnings" ] || bad "the manual page has warnings: $warnings"
# The manual's OPTIONS section: every option has its own entry there, a line
# that begins with it.
entries=$(sed -n '/^OPTIONS$/,/^[A-Z]/p' <<<"$man" | grep -E '^ {7}-')
completion=tools/varlo.bash-completion
for o in $options; do
    grep -qE -- "^ {7}(.*, )?$o([ ,]|$)" <<<"$entries" || bad "the manual page's OPTIONS have no entry for $o"
    grep -qE -- "(^|[^-a-z])\`?$o([^-a-z]|$)" README.md || bad "the README does not describe $o"
    [ "$o" = -h ] || grep -qE -- "(^|[^-a-z])$o([^-a-z]|$)" "$completion" || bad "the completion does not offer $o"
done
# The README quotes the usage text as the program prints it.
quoted=$(sed 's/^/    /; s/ *$//' <<<"$usage")
readme=$(sed 's/ *$//' README.md)
[[ $readme == *"$quoted"* ]] || bad "the README's usage text is not what varlo --help prints"

# The completion, run as bash runs it, in a directory with a WAV file and
# another file.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/take.wav" "$work/TAKE2.WAV" "$work/notes.txt" "$work/master.flac"
mkdir "$work/sub"
# complete WORD... : what _varlo offers for the last word, sorted, on one line.
complete_words() {
    (
        cd "$work" || exit 1
        # shellcheck source=/dev/null
        source "$OLDPWD/$completion"
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        _varlo
        printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
    )
}
check() {
    local want=$1
    shift
    local got
    got=$(complete_words "$@")
    [ "$got" = "$want" ] || bad "completing '$*': got '$got', want '$want'"
}
# The profile words: the usage text's "word : description" lines below --profile.
profiles=$(sed -n '/--profile/,/^ *--/s/^  *\([a-z][a-z]*\) *: .*/\1/p' <<<"$usage" | sort | tr '\n' ' ' | sed 's/ $//')
[ -n "$profiles" ] || bad "no profile words in the usage text"
check "$profiles" varlo --profile ""
check "high" varlo --profile h
check "--threads" varlo --rate 44100 --th
check "--threads --tmpfile --twopass" varlo --t
check "$(printf '%s\n' $options | grep -v '^-h$' | sort | tr '\n' ' ' | sed 's/ $//')" varlo --
check "0 1 2 3 4 TAKE2.WAV master.flac sub take.wav" varlo --dither ""
check "TAKE2.WAV master.flac sub take.wav" varlo --dither 3 ""
check "TAKE2.WAV master.flac sub take.wav" varlo --pdf 1 0.5 --quiet ""
check "TAKE2.WAV master.flac notes.txt sub take.wav" varlo --rate 48k take.wav ""
check "" varlo take.wav --q
check "" varlo take.wav out.wav ""
check "16 24 32 32f 64f 8" varlo --bits ""
check "flac wav" varlo --format ""
check "TAKE2.WAV master.flac sub take.wav" varlo --info ""
check "" varlo --info take.wav ""
check "TAKE2.WAV master.flac sub take.wav" varlo --format flac --flac-level 8 ""
check "sub" varlo --output-dir ""
check "TAKE2.WAV master.flac sub take.wav" varlo --output-dir sub take.wav master.flac ""
check "TAKE2.WAV master.flac sub take.wav" varlo --output-dir sub -- ""
check "" varlo --jobs ""

exit $fail
