#!/usr/bin/env bash
# The install rules: under a staging DESTDIR and a prefix, the program, its
# manual page and its bash completion land where packagers and man(1) look,
# and what landed works.
#
#   tests/install.sh BUILD_DIR
set -uo pipefail
build=$(cd "$1" && pwd)
fail=0
bad() { echo "FAIL: $*"; fail=1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" --prefix /opt/varlo-test >"$stage.log" 2>&1 ||
    { cat "$stage.log"; rm -f "$stage.log"; echo "FAIL: cmake --install"; exit 1; }
rm -f "$stage.log"
root=$stage/opt/varlo-test
for f in bin/varlo share/man/man1/varlo.1 share/bash-completion/completions/varlo; do
    [ -f "$root/$f" ] || bad "not installed: $f"
done
[ -x "$root/bin/varlo" ] || bad "bin/varlo is not executable"
[ "$("$root/bin/varlo" --version)" = "$("$build/varlo" --version)" ] || bad "the installed varlo is not the one built"
version=$("$build/varlo" --version)
grep -qF "\"$version\"" "$root/share/man/man1/varlo.1" || bad "the manual page does not carry \"$version\""
[ -z "$(groff -man -ww -z "$root/share/man/man1/varlo.1" 2>&1)" ] || bad "the installed manual page has warnings"
bash -n "$root/share/bash-completion/completions/varlo" || bad "the completion is not valid bash"
# Nothing outside the prefix.
extra=$(cd "$stage" && find . -type f ! -path './opt/varlo-test/*')
[ -z "$extra" ] || bad "installed outside the prefix: $extra"
exit $fail
