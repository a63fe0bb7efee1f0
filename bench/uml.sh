#!/usr/bin/env bash
# Runs a command as root inside User-mode Linux (Debian's kernel as a program), for a machine
# whose own kernel lacks a driver a scenario needs (the kernel's vfat): the guest sees the
# host's root through hostfs, loads the loop, FAT and character-set modules, and runs the
# command with $TMPDIR on a tmpfs of its own, so that a scenario's trees and loop images are
# the guest kernel's alone. Its standard output and error come back on this script's.
#
#   bench/uml.sh [--mem SIZE] [--timeout SECONDS] COMMAND [ARGUMENT...]
#
# SIZE is the guest's memory, which holds the tmpfs (default 3G); the guest is killed after
# SECONDS (default 3600). Exits with the command's status. Needs root; installs
# user-mode-linux with apt-get where it is missing. Figures measured in the guest are the
# guest's: each of its system calls costs a good deal more than one of the host.
set -euo pipefail

MEM=3G
LIMIT=3600
while (($#)); do
  case $1 in
    --mem) MEM=$2; shift 2 ;;
    --timeout) LIMIT=$2; shift 2 ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: bench/uml.sh [--mem SIZE] [--timeout SECONDS] COMMAND [ARGUMENT...]" >&2
  exit 2
fi
if (($(id -u) != 0)); then
  echo "bench/uml.sh: must run as root (the guest mounts its images as root of its own)" >&2
  exit 2
fi
if ! command -v linux.uml >/dev/null; then
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq user-mode-linux
fi
modules=$(find /usr/lib/uml/modules -mindepth 1 -maxdepth 1 -type d | sort | tail -n 1)
[[ -n $modules ]] || { echo "bench/uml.sh: no modules of User-mode Linux" >&2; exit 1; }

# The guest mounts a /dev of its own, which hides anything below /dev/shm.
base=${TMPDIR:-/tmp}
[[ $base != /dev/* ]] || base=/tmp
scratch=$(mktemp -d "$base/tandrel-uml.XXXXXX")
guest=""
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $guest ]]; then
    # The guest's own processes share its process group.
    kill -KILL -- "-$guest" 2>/dev/null || true
    wait "$guest" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$scratch"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir "$scratch/tmp" "$scratch/uml"
printf '%q ' "$@" >"$scratch/command"
{
  echo '#!/bin/sh'
  echo 'export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
  echo 'mount -t proc proc /proc'
  echo 'mount -t sysfs sysfs /sys'
  echo 'mount -t devtmpfs devtmpfs /dev'
  echo 'ln -sf /proc/self/fd /dev/fd'
  echo "mount -t tmpfs -o size=90% tmpfs $scratch/tmp"
  for module in block/loop fs/fat/fat fs/fat/vfat fs/nls/nls_cp437 fs/nls/nls_iso8859-1; do
    # drivers/ for the block driver, the rest under kernel/.
    case $module in
      block/*) echo "busybox insmod $modules/kernel/drivers/$module.ko" ;;
      *) echo "busybox insmod $modules/kernel/$module.ko" ;;
    esac
  done
  echo "cd $(printf '%q' "$PWD")"
  echo "TMPDIR=$scratch/tmp HOME=$scratch/tmp bash $scratch/command >$scratch/stdout 2>$scratch/stderr"
  echo "echo \$? >$scratch/status"
  echo "umount $scratch/tmp"
  echo 'echo o >/proc/sysrq-trigger'
  echo 'sleep 30'
} >"$scratch/init"
chmod +x "$scratch/init"
command -v busybox >/dev/null || {
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq busybox
}
TMPDIR=$scratch/uml setsid timeout -k 5 "$LIMIT" linux.uml "mem=$MEM" "umid=tandrel-bench-$$" \
  "uml_dir=$scratch/uml" root=/dev/root rootfstype=hostfs rootflags=/ rw "init=$scratch/init" \
  con=null con0=null,fd:1 quiet </dev/null >"$scratch/console" 2>&1 &
guest=$!
wait "$guest" || true
guest=""
[[ -f $scratch/stdout ]] && cat "$scratch/stdout"
[[ -f $scratch/stderr ]] && cat "$scratch/stderr" >&2
if [[ ! -f $scratch/status ]]; then
  cat "$scratch/console" >&2
  echo "bench/uml.sh: the guest did not finish" >&2
  exit 1
fi
exit "$(cat "$scratch/status")"
