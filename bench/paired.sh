#!/usr/bin/env bash
# Times two builds of tandrel (or a build against a floor) side by side in interleaved pairs,
# and prints for each scenario the median of the per-pair ratio NEW / OLD with its range:
# pairing keeps the ratio meaningful while the machine's speed drifts.
#
#   bench/paired.sh [--rounds N] [--only "noop-a noop-flat copy-a update-a"] OLD NEW
#
# OLD and NEW are tandrel binaries; either may instead be "bare", the floors of bench/bare.cc
# (the bare walk for a no-op, the bare safe copier for a copy; no floor for an update).
# Tree (a) as in bench/run.sh (50,000 files of 1-8 KiB in 500 directories), the flat tree of
# 100,000 files of scenario 5. Scratch space in $TMPDIR (default /tmp), about 2 GB.
set -euo pipefail

ROUNDS=11
ONLY="noop-a noop-flat copy-a update-a"
while (($# > 2)); do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    *) break ;;
  esac
done
if (($# != 2)); then
  echo "usage: bench/paired.sh [--rounds N] [--only LIST] OLD NEW" >&2
  exit 2
fi
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
absolute() { [[ $1 == bare ]] && echo bare || echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
OLD=$(absolute "$1")
NEW=$(absolute "$2")
S=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-paired.XXXXXX")
trap 'rm -rf "$S"' EXIT
c++ -O2 -std=c++17 -o "$S/make_tree" "$ROOT/bench/make_tree.cc"
c++ -O2 -std=c++17 -o "$S/bare" "$ROOT/bench/bare.cc"
MK="$S/make_tree"
wants() { [[ " $ONLY " == *" $1 "* ]]; }

# prepare SCENARIO SIDE: what a run needs before it, untimed.
counter=0
prepare() {
  case $1 in
    copy-a) rm -rf "$S/dst" && mkdir "$S/dst" ;;
    update-a)
      counter=$((counter + 1))
      "$MK" touch "$S/u-$2/src" 500 100 10 $((counter % 10)) $((1700000000 + 2 * counter)) ;;
  esac
  sync
}

# run BINARY SCENARIO SIDE: one timed run of a build (or the floor); prints its wall
# microseconds.
run() {
  local binary=$1 scenario=$2 start end
  start=$(date +%s%N)
  case $scenario in
    noop-a) if [[ $binary == bare ]]; then "$S/bare" walk "$S/a" "$S/a-copy"; else "$binary" "$S/a" "$S/a-copy"; fi ;;
    noop-flat) if [[ $binary == bare ]]; then "$S/bare" walk "$S/flat" "$S/flat-copy"; else "$binary" "$S/flat" "$S/flat-copy"; fi ;;
    copy-a) if [[ $binary == bare ]]; then "$S/bare" copy "$S/a" "$S/dst"; else "$binary" "!$S/a" "$S/dst"; fi ;;
    update-a) "$binary" "!$S/u-$3/src" "$S/u-$3/dst" ;;
  esac >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# pairs SCENARIO: ROUNDS pairs, the order within a pair alternating.
pairs() {
  local scenario=$1 i a b ratios=() olds=() news=()
  for ((i = 0; i < ROUNDS; i++)); do
    if ((i % 2)); then
      prepare "$scenario" new && b=$(run "$NEW" "$scenario" new)
      prepare "$scenario" old && a=$(run "$OLD" "$scenario" old)
    else
      prepare "$scenario" old && a=$(run "$OLD" "$scenario" old)
      prepare "$scenario" new && b=$(run "$NEW" "$scenario" new)
    fi
    olds+=("$a")
    news+=("$b")
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", b / a }')")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  printf '| %s | %.0f | %.0f | %.3f (%s-%s) | %d |\n' "$scenario" \
    "$(awk -v m="$(median "${olds[@]}")" 'BEGIN { print m / 1000 }')" \
    "$(awk -v m="$(median "${news[@]}")" 'BEGIN { print m / 1000 }')" \
    "$(median "${ratios[@]}")" \
    "$(printf '%s\n' "${ratios[@]}" | sort -g | head -n 1)" \
    "$(printf '%s\n' "${ratios[@]}" | sort -g | tail -n 1)" "$ROUNDS"
}

tandrel_of() { [[ $OLD != bare ]] && echo "$OLD" || echo "$NEW"; }
echo "| scenario | old median ms | new median ms | new / old, median of pairs (range) | pairs |"
echo "|---|---:|---:|---:|---:|"
if wants noop-a || wants copy-a || wants update-a; then
  "$MK" make "$S/a" 500 100 1024 8192 1
fi
if wants noop-a; then
  mkdir "$S/a-copy" && "$(tandrel_of)" "!$S/a" "$S/a-copy" >/dev/null
  pairs noop-a
  rm -rf "$S/a-copy"
fi
if wants noop-flat; then
  "$MK" make "$S/flat" 0 100000 1024 8192 3
  mkdir "$S/flat-copy" && "$(tandrel_of)" "!$S/flat" "$S/flat-copy" >/dev/null
  pairs noop-flat
  rm -rf "$S/flat" "$S/flat-copy"
fi
if wants copy-a; then
  pairs copy-a
  rm -rf "$S/dst"
fi
if wants update-a && [[ $OLD != bare && $NEW != bare ]]; then
  for side in old new; do
    mkdir -p "$S/u-$side"
    cp -a "$S/a" "$S/u-$side/src"
    cp -a "$S/a" "$S/u-$side/dst"
  done
  pairs update-a
fi
