#!/usr/bin/env bash
# Checks that two builds of tandrel behave the same on the benchmark's trees: the same output,
# the same exit status and the same resulting trees (names, types, sizes, stamps, permission
# bits, contents). Used before and after every change made for speed.
#
#   bench/compare.sh OLD_BINARY NEW_BINARY
#
# Scratch space is taken in $TMPDIR (default /tmp), about 1.5 GB.
set -euo pipefail

if (($# != 2)); then
  echo "usage: bench/compare.sh OLD_BINARY NEW_BINARY" >&2
  exit 2
fi
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OLD=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
NEW=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
S=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-compare.XXXXXX")
trap 'rm -rf "$S"' EXIT
c++ -O2 -std=c++17 -o "$S/make_tree" "$ROOT/bench/make_tree.cc"
MK="$S/make_tree"
P="$S/pair"

# A directory of 200 names where the two sides differ in case only, with exact twins, type
# clashes and stamps older and newer on either side: the lookup's index and its fallbacks.
mixed() {
  local side=$1 i name
  mkdir -p "$P/$side/big" "$P/$side/small"
  for ((i = 0; i < 200; i++)); do
    name=$(printf 'Name%03d' "$i")
    if [[ $side == dst ]] && ((i % 3 == 0)); then name=${name,,}; fi
    if [[ $side == dst ]] && ((i % 7 == 0)); then name=${name^^}; fi
    if ((i % 11 == 0)) && [[ $side == dst ]]; then
      mkdir -p "$P/$side/big/$name"
    else
      echo "$side $i" >"$P/$side/big/$name"
      touch -d "@$((1609459200 + 2 * ((i * 37 + ${#side}) % 50)))" "$P/$side/big/$name"
    fi
  done
  for name in a A b c C D; do
    echo "$side $name" >"$P/$side/small/$name"
    touch -d "@$((1609459200 + 2 * ${#side}))" "$P/$side/small/$name"
  done
  if [[ $side == src ]]; then
    echo twin >"$P/$side/big/name005"
    touch -d "@1609459300" "$P/$side/big/name005"
  fi
}

setup() {
  rm -rf "$P"
  mkdir -p "$P"
  case $1 in
    initial) "$MK" make "$P/src" 500 100 1024 8192 1 && mkdir "$P/dst" ;;
    two-way) "$MK" make "$P/src" 100 100 0 40000 2 && "$MK" make "$P/dst" 100 50 0 40000 3 ;;
    touched)
      "$MK" make "$P/src" 100 100 1024 8192 4 && "$MK" make "$P/dst" 100 100 1024 8192 4
      "$MK" touch "$P/src" 100 100 100 0 1700000000 && "$MK" touch "$P/dst" 100 100 100 50 1700000002 ;;
    flat) "$MK" make "$P/src" 0 20000 0 9000 5 && "$MK" make "$P/dst" 0 7000 0 9000 6 ;;
    big) "$MK" make "$P/src" 0 4 67108864 67108864 7 && "$MK" make "$P/dst" 0 2 36864 73729 8 ;;
    clash) "$MK" make "$P/src" 0 2000 0 0 9 && "$MK" dirs "$P/dst" 2000 ;;
    mixed) mixed src && mixed dst ;;
  esac
}

# manifest DIR: one line per entry, then the contents' checksums.
manifest() {
  # Directories' own sizes and times depend on when and in what order things were made.
  (cd "$1" && find . \( -type d -printf '%P|d|%m\n' \) -o -printf '%P|%y|%s|%T@|%m\n' |
    LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r md5sum)
}

run() {  # run BINARY TAG CASE ARGS...: output, status and trees into $S/result.TAG
  local binary=$1 tag=$2 name=$3
  shift 3
  setup "$name"
  local status=0
  (cd "$P" && "$binary" "$@") >"$S/out" 2>&1 || status=$?
  # And what a second run then does.
  (cd "$P" && "$binary" "$@") >"$S/out2" 2>&1 || true
  { echo "status $status"; cat "$S/out"; echo "--- second run"; cat "$S/out2"; echo "--- src";
    manifest "$P/src"; echo "--- dst"; manifest "$P/dst"; } >"$S/result.$tag"
}

failures=0
for pairCase in "initial !src dst" "two-way src dst" "touched src dst" "flat src dst" "big src dst" \
    "clash src dst" "mixed src dst" "mixed !src dst"; do
  read -r name a b <<<"$pairCase"
  run "$OLD" old "$name" "$a" "$b"
  run "$NEW" new "$name" "$a" "$b"
  if cmp -s "$S/result.old" "$S/result.new"; then
    echo "same: $pairCase ($(grep -c . "$S/result.new") lines of output and manifest)"
  else
    echo "DIFFERENT: $pairCase"
    diff "$S/result.old" "$S/result.new" | head -n 20
    failures=$((failures + 1))
  fi
done
((failures == 0))
