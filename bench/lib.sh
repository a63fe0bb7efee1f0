# Shell functions the bench scripts share; sourced, not run.

# Sets SUDO to what runs a command as root ("" when root already, else sudo) and FRESH_FS to 1
# when root or a sudo without a password is at hand, else 0: a loop image can then not be
# mounted, and the caller falls back on a fresh directory and says so.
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
