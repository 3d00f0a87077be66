#!/usr/bin/env bash
# Writes the command reference from the command tree: docs/commands.md and the manual page
# docs/qorvan-backend-commands.7 (both committed). Run it after changing a command, an
# option, a help text or a note in src/reference/command_notes.cpp.
#   scripts/gen-command-reference.sh [BUILD_DIR]           # default build/ci
#   scripts/gen-command-reference.sh --check GENERATOR     # compare only (the CI test)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--check" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  "$2" "$tmp/commands.md" "$tmp/qorvan-backend-commands.7"
  rc=0
  diff -u docs/commands.md "$tmp/commands.md" || rc=1
  diff -u docs/qorvan-backend-commands.7 "$tmp/qorvan-backend-commands.7" || rc=1
  [ $rc -eq 0 ] || echo "stale command reference: run scripts/gen-command-reference.sh" >&2
  exit $rc
fi
dir=${1:-build/ci}
[ -f "$dir/CMakeCache.txt" ] || ./scripts/build.sh "$dir" >/dev/null
cmake --build "$dir" --target gen_command_reference >/dev/null
"$dir/src/gen_command_reference" docs/commands.md docs/qorvan-backend-commands.7
echo "wrote docs/commands.md and docs/qorvan-backend-commands.7"
