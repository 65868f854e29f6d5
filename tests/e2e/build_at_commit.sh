#!/usr/bin/env bash
# Builds one program of this repository as it was at an earlier commit, for
# tests that hold today's releases against yesterday's programs.
#
#     tests/e2e/build_at_commit.sh COMMIT PROGRAM CACHE_DIR
#
# The program goes to CACHE_DIR/COMMIT/PROGRAM, built once (default flags,
# no tests) and kept; the sources and objects are removed again. Prints the
# program's path. Exits 2 when the repository does not hold COMMIT (a
# shallow clone, an exported tree), 1 when the build fails.
set -euo pipefail
commit=$1 program=$2 cache=$3/$1
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
mkdir -p "$cache"
# Tests that run side by side wait for one build instead of making two.
exec 9>"$cache/.lock"
flock 9
if [ ! -x "$cache/$program" ]; then
  git -C "$source_dir" cat-file -e "$commit^{commit}" 2>/dev/null || exit 2
  rm -rf "$cache/src" "$cache/build"
  mkdir -p "$cache/src"
  git -C "$source_dir" archive "$commit" | tar -x -C "$cache/src"
  cmake -S "$cache/src" -B "$cache/build" -DBRIMVALE_TESTS=OFF >"$cache/build.log" 2>&1 &&
    cmake --build "$cache/build" -j2 --target "$program" >>"$cache/build.log" 2>&1 || {
    tail -n 20 "$cache/build.log" >&2
    exit 1
  }
  cp "$cache/build/$program" "$cache/$program.new"
  mv "$cache/$program.new" "$cache/$program"
  rm -rf "$cache/src" "$cache/build"
fi
printf '%s\n' "$cache/$program"
