#!/bin/sh
# For help2man: orvo's help followed by every subcommand's, so that the man page has
# them all; its version. $ORVO is the tool to ask.
set -eu
case "${1:-}" in
  --version) exec "$ORVO" --version ;;
esac
"$ORVO" --help
for command in $("$ORVO" --help | awk '/^Subcommands:/ { listed = 1; next } listed && /^  [a-z]/ { print $1 }'); do
  echo
  echo "Subcommand $command:"
  "$ORVO" "$command" --help | sed 1d
done
