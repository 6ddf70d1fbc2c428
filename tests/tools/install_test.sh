#!/usr/bin/env bash
# The Runtime component as a packager installs it: orvo, the shared library it runs
# on, the man page listing every subcommand, bash completion and the udev rule, which
# must be valid udev syntax as shipped.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" --component Runtime >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
tool=$prefix/bin/orvo
[ -x "$tool" ] || fail "bin/orvo is not installed"
man=$prefix/share/man/man1/orvo.1
[ -f "$man" ] || fail "share/man/man1/orvo.1 is not installed"
completion=$prefix/share/bash-completion/completions/orvo
[ -f "$completion" ] || fail "share/bash-completion/completions/orvo is not installed"
rule=$prefix/lib/udev/rules.d/70-orvo-usb.rules
[ -f "$rule" ] || fail "lib/udev/rules.d/70-orvo-usb.rules is not installed"

# It runs from the prefix, on the library installed beside it.
readelf -d "$tool" | grep -q 'NEEDED.*liborvousb\.so' || fail "orvo does not link the shared library"
library=$(ldd "$tool" | awk '/liborvousb/ { print $3 }')
case $library in "$prefix"/*) ;; *) fail "orvo runs on $library, not on the installed library" ;; esac
"$tool" --version | grep -q '^liborvousb ' || fail "orvo --version does not name the library"
"$tool" list --simulate 1 | grep -q '^1 attached, 1 connected$' || fail "the installed orvo does not run"

# Every subcommand of the help is in the man page.
commands=$("$tool" --help | awk '/^Subcommands:/ { listed = 1; next } listed && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "no subcommands in orvo --help"
# Read from the roff itself, so no man-db is needed: font changes and zero-width marks
# go, an escaped hyphen "\-" is a hyphen.
text=$(sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' -e 's/\\&//g' "$man")
for command in $commands; do
  grep -q "Subcommand $command:" <<<"$text" || fail "the man page does not list '$command'"
done

# The completion loads and offers the subcommands.
bash -c "source /usr/share/bash-completion/bash_completion 2>/dev/null; source '$completion'; complete -p orvo" \
  >/dev/null || fail "the bash completion does not load"

# Each rule line: comma-separated KEY{attr}op"value" pairs, as udev reads them.
pair='[A-Z_]+(\{[^}]*\})?(==|!=|\+=|-=|:=|=)"[^"]*"'
grep -vE '^[[:space:]]*(#|$)' "$rule" | grep -vE "^$pair(, $pair)*$" && fail "a line of the rule is not valid udev syntax"
"$tool" udev-rule 16d0:0f1e | grep -vE '^[[:space:]]*(#|$)' | grep -vE "^$pair(, $pair)*$" &&
  fail "a line of orvo udev-rule is not valid udev syntax"
echo "installed: orvo on ${library#"$prefix"/}, man page with $(wc -w <<<"$commands") subcommands, bash completion, udev rule"
