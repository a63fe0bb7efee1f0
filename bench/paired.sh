#!/usr/bin/env bash
# Times two builds of tandrel (or a build against a floor or a peer) side by side in
# interleaved pairs, and prints for each scenario the median of the per-pair ratio NEW / OLD
# with its range: pairing keeps the ratio meaningful while the machine's speed drifts.
#
#   bench/paired.sh [--rounds N] [--image-dir DIR]
#                   [--only "noop-a noop-flat copy-a copy-b update-a noop-vfat copy-vfat update-vfat
#                            update-sshfs"] OLD NEW
#
# OLD and NEW are tandrel binaries, or one of:
#   bare          the floors of bench/bare.cc without a flush (the bare walk for a no-op, the
#                 bare safe copier for a copy, the bare updater for an update)
#   bare-durable  the same with a flush of each copy before it takes its name and one of the
#                 file system at the end (a no-op flushes nothing: the bare walk)
#   rsync, rsync-fsync
#                 rsync -rt, and with --fsync
#   find          for a no-op: find OLD NEW -printf '%T@\n', one walk of both trees
# Tree (a) as in bench/run.sh (50,000 files of 1-8 KiB in 500 directories), the flat tree of
# 100,000 files of scenario 5, tree (b) of four 64 MiB files. A copy goes to an ext4 made afresh
# with mkfs on a loop image before every run (untimed; root or sudo needed, else a fresh
# directory), the image in DIR (default the scratch folder). update-a: a one-way run after 10%
# of a synchronised pair's source files got a later stamp (5,000 updates a run), the pair in
# the scratch folder.
# The vfat scenarios put the target on FAT32 through the kernel's vfat driver (a loop image,
# root or sudo needed, else they are left out), the source in the scratch folder: tree (c) of
# 10,000 files of 1-8 KiB in 100 directories. noop-vfat: the two-way no-op with a synchronised
# copy there; copy-vfat: the one-way initial copy onto a vfat made afresh before every run;
# update-vfat: one way after 10% of the source files got a later stamp (1,000 updates).
# update-sshfs: the same onto a target reached through sshfs (dir_cache=no) over a pipe to a
# local sftp-server, no network in between (bench/lib.sh); its server's folder in the scratch
# folder.
# Scratch space in $TMPDIR (default /tmp), about 2 GB, and 1 GB more for the vfat image.
# The last column is the difference NEW - OLD of each pair divided by the files the scenario
# copies, updates or (no-op) compares: what NEW costs more a file.
set -euo pipefail

ROUNDS=11
ONLY="noop-a noop-flat copy-a update-a"
IMAGE_DIR=""
while (($# > 2)); do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    --image-dir) IMAGE_DIR=$2; shift 2 ;;
    *) break ;;
  esac
done
if (($# != 2)); then
  echo "usage: bench/paired.sh [--rounds N] [--only LIST] [--image-dir DIR] OLD NEW" >&2
  exit 2
fi
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
absolute() {
  case $1 in
    bare | bare-durable | rsync | rsync-fsync | find) echo "$1" ;;
    *) echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")" ;;
  esac
}
OLD=$(absolute "$1")
NEW=$(absolute "$2")
S=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-paired.XXXXXX")
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
root_access
if ((!FRESH_FS)); then
  echo "no root or sudo: copies go to a fresh directory, not a fresh file system;" \
    "the vfat scenarios are left out" >&2
fi
IMAGE="${IMAGE_DIR:-$S}/tandrel-paired-$$.img"
VFAT_IMAGE="${IMAGE_DIR:-$S}/tandrel-paired-vfat-$$.img"
mkdir "$S/fresh" "$S/vfat"
mkdir "$S/sshfs" "$S/remote"
cleanup() {
  unmount_sshfs "$S/sshfs"
  unmount_image "$IMAGE" "$S/fresh"
  unmount_image "$VFAT_IMAGE" "$S/vfat"
  rm -rf "$S"
}
trap cleanup EXIT
c++ -O2 -std=c++17 -o "$S/make_tree" "$ROOT/bench/make_tree.cc"
c++ -O2 -std=c++17 -o "$S/bare" "$ROOT/bench/bare.cc"
MK="$S/make_tree"
wants() { [[ " $ONLY " == *" $1 "* ]]; }

# fresh_target KIND: an empty $S/fresh/dst on a file system of KIND (ext4, vfat) made afresh.
fresh_target() {
  if ((FRESH_FS)); then
    fresh_image "$1" "$IMAGE" "$S/fresh"
  else
    rm -rf "$S/fresh/dst"
  fi
  mkdir "$S/fresh/dst"
}

# prepare SCENARIO SIDE: what a run needs before it, untimed.
counter=0
prepare() {
  case $1 in
    copy-a | copy-b) fresh_target ext4 ;;
    copy-vfat) fresh_target vfat ;;
    update-a)
      counter=$((counter + 1))
      "$MK" touch "$S/u-$2/src" 500 100 10 $((counter % 10)) $((1700000000 + 2 * counter)) ;;
    update-vfat | update-sshfs)
      counter=$((counter + 1))
      "$MK" touch "$S/uv-$2" 100 100 10 $((counter % 10)) $((1700000000 + 2 * counter)) ;;
  esac
  sync
}

# command_of WHO SCENARIO SIDE: the command line of one run, one word a line.
command_of() {
  local who=$1 scenario=$2 side=$3 from to
  case $scenario in
    noop-a) from="$S/a" to="$S/a-copy" ;;
    noop-flat) from="$S/flat" to="$S/flat-copy" ;;
    copy-a) from="$S/a" to="$S/fresh/dst" ;;
    copy-b) from="$S/b" to="$S/fresh/dst" ;;
    update-a) from="$S/u-$side/src" to="$S/u-$side/dst" ;;
    noop-vfat) from="$S/c" to="$S/vfat/c-copy" ;;
    copy-vfat) from="$S/c" to="$S/fresh/dst" ;;
    update-vfat) from="$S/uv-$side" to="$S/vfat/uv-$side" ;;
    update-sshfs) from="$S/uv-$side" to="$S/sshfs/uv-$side" ;;
  esac
  case $who:$scenario in
    bare:noop-* | bare-durable:noop-*) printf '%s\n' "$S/bare" walk "$from" "$to" ;;
    bare:copy-*) printf '%s\n' "$S/bare" copy "$from" "$to" ;;
    bare-durable:copy-*) printf '%s\n' "$S/bare" durable-copy "$from" "$to" ;;
    bare:update-*) printf '%s\n' "$S/bare" update "$from" "$to" ;;
    bare-durable:update-*) printf '%s\n' "$S/bare" durable-update "$from" "$to" ;;
    find:noop-*) printf '%s\n' find "$from" "$to" -printf '%T@\n' ;;
    rsync:*) printf '%s\n' rsync -rt "$from/" "$to/" ;;
    rsync-fsync:*) printf '%s\n' rsync -rt --fsync "$from/" "$to/" ;;
    *:noop-*) printf '%s\n' "$who" "$from" "$to" ;;
    *) printf '%s\n' "$who" "!$from" "$to" ;;
  esac
}

# run WHO SCENARIO SIDE: one timed run; prints its wall microseconds.
run() {
  local start end words
  mapfile -t words < <(command_of "$@")
  start=$(date +%s%N)
  "${words[@]}" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}

# pairs SCENARIO FILES: ROUNDS pairs, the order within a pair alternating; FILES is what the
# scenario copies, updates or compares, for the cost a file.
pairs() {
  local scenario=$1 files=$2 i a b ratios=() olds=() news=() perFile=()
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
    perFile+=("$(awk -v a="$a" -v b="$b" -v n="$files" 'BEGIN { printf "%.3f", (b - a) / n }')")
  done
  median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  lowest() { printf '%s\n' "$@" | sort -g | head -n 1; }
  highest() { printf '%s\n' "$@" | sort -g | tail -n 1; }
  printf '| %s | %.0f | %.0f | %.3f (%s-%s) | %.2f (%.2f-%.2f), %d files | %d |\n' "$scenario" \
    "$(awk -v m="$(median "${olds[@]}")" 'BEGIN { print m / 1000 }')" \
    "$(awk -v m="$(median "${news[@]}")" 'BEGIN { print m / 1000 }')" \
    "$(median "${ratios[@]}")" "$(lowest "${ratios[@]}")" "$(highest "${ratios[@]}")" \
    "$(median "${perFile[@]}")" "$(lowest "${perFile[@]}")" "$(highest "${perFile[@]}")" \
    "$files" "$ROUNDS"
}

echo "| scenario | old median ms | new median ms | new / old, median of pairs (range) | new - old, us a file, median of pairs (range) | pairs |"
echo "|---|---:|---:|---:|---:|---:|"
if wants noop-a || wants copy-a || wants update-a; then
  "$MK" make "$S/a" 500 100 1024 8192 1
fi
# A synchronised copy: every file with its source's modification time.
if wants noop-a; then
  cp -a "$S/a" "$S/a-copy"
  pairs noop-a 50000
  rm -rf "$S/a-copy"
fi
if wants noop-flat; then
  "$MK" make "$S/flat" 0 100000 1024 8192 3
  cp -a "$S/flat" "$S/flat-copy"
  pairs noop-flat 100000
  rm -rf "$S/flat" "$S/flat-copy"
fi
if wants copy-a; then
  pairs copy-a 50000
fi
if wants copy-b; then
  "$MK" make "$S/b" 0 4 67108864 67108864 2
  pairs copy-b 4
  rm -rf "$S/b"
fi
if wants update-a; then
  for side in old new; do
    mkdir -p "$S/u-$side"
    cp -a "$S/a" "$S/u-$side/src"
    cp -a "$S/a" "$S/u-$side/dst"
  done
  pairs update-a 5000
  rm -rf "$S"/u-old "$S"/u-new
fi
if wants update-sshfs; then
  "$MK" make "$S/c" 100 100 1024 8192 6
  for side in old new; do
    cp -a "$S/c" "$S/uv-$side"
    cp -a "$S/c" "$S/remote/uv-$side"
  done
  mount_sshfs "$S/remote" "$S/sshfs"
  pairs update-sshfs 1000
  unmount_sshfs "$S/sshfs"
  rm -rf "$S/c" "$S"/uv-old "$S"/uv-new "$S/remote"/uv-*
fi
if ((!FRESH_FS)); then
  exit 0
fi
if wants noop-vfat || wants copy-vfat || wants update-vfat; then
  "$MK" make "$S/c" 100 100 1024 8192 6
fi
if wants noop-vfat || wants update-vfat; then
  fresh_image vfat "$VFAT_IMAGE" "$S/vfat"
fi
# cp keeps the stamps: make_tree's are even seconds, which FAT holds exactly.
if wants noop-vfat; then
  cp -r --preserve=timestamps "$S/c" "$S/vfat/c-copy"
  pairs noop-vfat 10000
  rm -rf "$S/vfat/c-copy"
fi
if wants copy-vfat; then
  pairs copy-vfat 10000
fi
if wants update-vfat; then
  for side in old new; do
    cp -a "$S/c" "$S/uv-$side"
    cp -r --preserve=timestamps "$S/c" "$S/vfat/uv-$side"
  done
  pairs update-vfat 1000
fi
