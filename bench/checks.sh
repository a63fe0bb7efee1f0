#!/usr/bin/env bash
# What three of the program's checks cost: each measured as the program with the check
# against a measuring build without it, in interleaved pairs by bench/paired.sh.
#
#   bench/checks.sh [--rounds N] [--only "lease look fat"] [--commit REV] [--image-dir DIR]
#
#   lease  the read lease on an update's copy and on its target (F_SETLEASE, F_GETLEASE):
#          update-a, 5,000 updates a run, in the scratch folder ($TMPDIR)
#   look   every look that guards data made past the attribute cache (statx with
#          AT_STATX_FORCE_SYNC, LookPastCache) against one through it (fstatat): update-a,
#          copy-a onto a fresh ext4, and update-sshfs (a target through sshfs with
#          dir_cache=no, over a pipe to a local sftp-server)
#   fat    the stamps of the kernel's FAT read as wall clocks and compared as such (ClockOf,
#          CompareStamps) against every stamp taken as an instant: noop-vfat and update-vfat;
#          inside User-mode Linux (bench/uml.sh) where this kernel has no vfat
#
# The builds come from `git archive REV` (default HEAD: what is committed, not the work tree)
# unpacked into the scratch folder, each built with the release preset. A build without a
# check is made there from a copy of the source with the check cut out by sed (a file system
# that grants no lease, the look through the cache, no FAT clock); it is a MEASURING BUILD
# ONLY, made nowhere else, and the program itself has no switch that leaves a check out. The
# script stops when a cut no longer applies to the source. In each table OLD is the build
# without the check and NEW the program: NEW / OLD is what the check costs, the last column
# that cost a file. Needs root or sudo for the loop images (copy-a falls back on a fresh
# directory without); fat needs root. --image-dir DIR puts the loop image of copy-a in DIR
# (bench/paired.sh); $TMPDIR places the scratch folder, and with it the update pairs.
set -euo pipefail

ROUNDS=11
ONLY="lease look fat"
REV=HEAD
IMAGE=()
while (($#)); do
  case $1 in
    --rounds) ROUNDS=$2; shift 2 ;;
    --only) ONLY=$2; shift 2 ;;
    --commit) REV=$2; shift 2 ;;
    --image-dir) IMAGE=(--image-dir "$2"); shift 2 ;;
    *)
      echo "usage: bench/checks.sh [--rounds N] [--only \"lease look fat\"] [--commit REV] [--image-dir DIR]" >&2
      exit 2
      ;;
  esac
done
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
wants() { [[ " $ONLY " == *" $1 "* ]]; }
S=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-checks.XXXXXX")
trap 'rm -rf "$S"' EXIT

# unpack NAME: the source of REV in $S/NAME.
unpack() {
  mkdir "$S/$1"
  (cd "$ROOT" && git archive "$REV") | tar -x -C "$S/$1"
}

# cut_out NAME FILE SED_SCRIPT: applies the cut to FILE of $S/NAME; stops the script when it
# changed nothing (the source moved on: the cut is to be written again).
cut_out() {
  local file="$S/$1/$2"
  cp "$file" "$S/before"
  sed -i -e "$3" "$file"
  if cmp -s "$file" "$S/before"; then
    echo "bench/checks.sh: the cut of $1 no longer applies to $2" >&2
    exit 1
  fi
}

# build NAME: the release build of $S/NAME; prints the binary's path.
build() {
  (cd "$S/$1" && cmake --preset release >/dev/null && cmake --build --preset release -j4 >/dev/null)
  echo "$S/$1/build/release/main/tandrel"
}

echo "Source: $(cd "$ROOT" && git rev-parse --short "$REV"); $ROUNDS pairs a scenario; scratch on $(findmnt -n -o FSTYPE -T "$S" 2>/dev/null | head -n 1 || stat -f -c %T "$S")"
unpack with
WITH=$(build with)

if wants lease; then
  unpack without-lease
  # Every lease asked for is refused, as by a file system that grants none: the copy is not
  # leased, so neither is the target, and nothing asks after a lease.
  cut_out without-lease platform/exchange_posix.cc \
    '1i // MEASURING BUILD ONLY (bench/checks.sh): every lease refused.\n#include <cerrno>\nstatic int MeasuringBuildNoLease(int, int, int) { errno = EINVAL; return -1; }
/F_SETLEASE/{/F_UNLCK/!s/fcntl(/MeasuringBuildNoLease(/}'
  echo ""
  echo "lease: OLD without the read leases (measuring build), NEW with them"
  echo ""
  "$ROOT/bench/paired.sh" --rounds "$ROUNDS" "${IMAGE[@]}" --only update-a "$(build without-lease)" "$WITH"
fi

if wants look; then
  unpack without-look
  cut_out without-look platform/stamps_posix.cc \
    '/^int LookPastCache(/,/^}/s|^#if .*AT_STATX_FORCE_SYNC.*$|#if 0  // MEASURING BUILD ONLY (bench/checks.sh): through the cache|'
  echo ""
  echo "look: OLD looking through the attribute cache (fstatat, measuring build), NEW past it (statx, AT_STATX_FORCE_SYNC)"
  echo ""
  "$ROOT/bench/paired.sh" --rounds "$ROUNDS" "${IMAGE[@]}" --only "update-a copy-a update-sshfs" "$(build without-look)" "$WITH"
fi

if wants fat; then
  unpack without-fat
  cut_out without-fat platform/device_facts_posix.cc \
    '/^StampClock ClockOf(/a\  return StampClock{};  // MEASURING BUILD ONLY (bench/checks.sh): every stamp an instant'
  WITHOUT=$(build without-fat)
  echo ""
  echo "fat: OLD taking every stamp as an instant (measuring build), NEW reading FAT's wall clocks"
  echo ""
  if grep -qw vfat /proc/filesystems; then
    "$ROOT/bench/paired.sh" --rounds "$ROUNDS" --only "noop-vfat update-vfat" "$WITHOUT" "$WITH"
  else
    echo "(this kernel has no vfat: in User-mode Linux, bench/uml.sh; the guest's figures)"
    echo ""
    # The guest has a /dev of its own, which would hide a scratch folder on /dev/shm: the two
    # builds go into the clone's build folder for it.
    mkdir -p "$ROOT/build"
    GUEST_BIN=$(mktemp -d "$ROOT/build/bench-checks.XXXXXX")
    trap 'rm -rf "$S" "$GUEST_BIN"' EXIT
    cp "$WITHOUT" "$GUEST_BIN/without-fat"
    cp "$WITH" "$GUEST_BIN/with"
    "$ROOT/bench/uml.sh" "$ROOT/bench/paired.sh" --rounds "$ROUNDS" \
      --only "noop-vfat update-vfat" "$GUEST_BIN/without-fat" "$GUEST_BIN/with"
  fi
fi
