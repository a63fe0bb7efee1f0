# shellcheck shell=bash
# Shell functions the bench scripts share; sourced, not run.

# Sets SUDO to what runs a command as root ("" when root already, else sudo) and FRESH_FS to 1
# when root or a sudo without a password is at hand, else 0: a loop image can then not be
# mounted, and the caller falls back on a fresh directory and says so.
# shellcheck disable=SC2034  # FRESH_FS is read by the scripts that source this
root_access() {
  SUDO=""
  (($(id -u) == 0)) || SUDO=sudo
  FRESH_FS=1
  if [[ -n $SUDO ]] && ! sudo -n true 2>/dev/null; then
    FRESH_FS=0
  fi
}

# unmount_image IMAGE MOUNTPOINT: unmounts MOUNTPOINT where something is mounted there and
# removes IMAGE. For the traps of the scripts too: never fails.
unmount_image() {
  if mountpoint -q "$2" 2>/dev/null; then
    $SUDO umount "$2" 2>/dev/null || $SUDO umount -l "$2" 2>/dev/null || true
  fi
  rm -f "$1"
}

# fresh_image KIND IMAGE MOUNTPOINT: a file system of KIND made afresh on the loop image IMAGE
# and mounted at MOUNTPOINT, writable by the caller; whatever was mounted there before is
# unmounted and its image removed. All untimed.
#   ext4  3 GB, the inode tables and the journal written by mkfs now rather than by the kernel
#         after the mount: right after a run's files are deleted, ext4 passes over recently
#         freed inodes and a create costs 17-327 us from run to run.
#   vfat  1 GB of FAT32 through the kernel's vfat driver, with no zone given at the mount (the
#         stamps on the disk are wall clocks, read in the kernel's zone), owned by the caller.
fresh_image() {
  local kind=$1 image=$2 mount=$3
  unmount_image "$image" "$mount"
  case $kind in
    ext4)
      truncate -s 3G "$image"
      mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image"
      $SUDO mount -o loop "$image" "$mount"
      $SUDO chmod 1777 "$mount"
      ;;
    vfat)
      truncate -s 1G "$image"
      mkfs.vfat -F 32 "$image" >/dev/null
      $SUDO mount -t vfat -o "loop,uid=$(id -u),gid=$(id -g)" "$image" "$mount"
      ;;
    *)
      echo "fresh_image: no such kind: $kind" >&2
      return 2
      ;;
  esac
}

# mount_sshfs REMOTE MOUNTPOINT: the directory REMOTE mounted at MOUNTPOINT through sshfs with
# dir_cache=no, as a NAS or another machine is reached, but over a pipe to a local
# sftp-server instead of ssh (no network, no keys): each look at a file there that asks past
# the attribute cache is a round trip to the server. Installs sshfs and the sftp-server with
# apt-get when they are missing.
mount_sshfs() {
  local server=/usr/lib/openssh/sftp-server
  if ! command -v sshfs >/dev/null || [[ ! -x $server ]]; then
    $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
    $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq sshfs openssh-sftp-server >/dev/null
  fi
  # sshfs runs this in place of ssh, with ssh's arguments, and speaks SFTP on its pipes.
  local command
  command=$(mktemp "${TMPDIR:-/tmp}/tandrel-sftp.XXXXXX")
  printf '#!/bin/sh\nexec %s\n' "$server" >"$command"
  chmod +x "$command"
  sshfs -o "ssh_command=$command,dir_cache=no" "localhost:$1" "$2"
  rm -f "$command"
}

# unmount_sshfs MOUNTPOINT: never fails.
unmount_sshfs() {
  if mountpoint -q "$1" 2>/dev/null; then
    fusermount3 -u "$1" 2>/dev/null || fusermount -u "$1" 2>/dev/null || $SUDO umount -l "$1" 2>/dev/null || true
  fi
}
