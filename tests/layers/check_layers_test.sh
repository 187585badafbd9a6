#!/usr/bin/env bash
# scripts/check-layers on a copy of the tree: clean as it is, and failing on
# each planted include that crosses no allowed arrow.
set -u
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fails=0

# A tree of the tracked files, with one planted line appended to FILE.
plant() {
  rm -rf "$work/tree" && mkdir "$work/tree"
  git -C "$source_dir" ls-files -z -co --exclude-standard | (cd "$source_dir" && xargs -0 cp --parents -t "$work/tree")
  [ -n "$1" ] && printf '%s\n' "$2" >>"$work/tree/$1"
  git -C "$work/tree" init -q && git -C "$work/tree" add -A
}

expect() {
  local want=$1 file=$2 line=$3 pattern=$4 out rc=0
  plant "$file" "$line"
  out=$("$work/tree/scripts/check-layers") || rc=$?
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then
    echo "FAIL: the clean tree fails:"; echo "$out"; fails=$((fails + 1))
  elif [ "$want" = fail ] && { [ $rc -eq 0 ] || ! grep -q -- "$pattern" <<<"$out"; }; then
    echo "FAIL: $file + '$line' gave (exit $rc): $out"; fails=$((fails + 1))
  else
    echo "ok: ${file:-clean tree} ${line}"
  fi
}

expect pass "" "" ""
# The transport knows no session; the wire nothing; the core no system call.
expect fail src/transport/client.cpp '#include "session/registry.h"' 'src/transport -> src/session'
expect fail src/wire/messages.cpp '#include "platform/platform.h"' 'src/wire -> src/platform'
expect fail src/session/staging.cpp '#include "platform/posix/errors.h"' 'src/session -> src/platform/posix'
expect fail src/config/settings.cpp '#include <unistd.h>' 'system header <unistd.h>'
expect fail tests/session/staging_test.cpp '#include "api/data_calls_test.cpp"' 'tests/session -> tests/api'
expect fail src/api/data_calls.cpp '#include "session/missing.h"' 'no file of the tree'
# The drawing in docs/ARCHITECTURE.md must be the rules' library rows.
expect fail scripts/layers.txt 'src/wire -> src/platform' 'docs/ARCHITECTURE.md: src/wire'
[ $fails -eq 0 ] && echo "check-layers: every planted include caught" || exit 1
