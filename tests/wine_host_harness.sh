#!/usr/bin/env bash
# Runs a Windows test program under Wine with a helper on the host side, for what a Windows
# program cannot do to its own files under Wine: replace a directory by a host symbolic link
# while the program holds it, or make a host symbolic link. The program asks through a control
# folder, named to it in TANDREL_HOST_HARNESS as a Windows path: it writes one request line
# (fields separated by tabs, paths as host paths) to `request`, and waits for `done`, which
# holds "ok" or "failed".
#
#   swap DIR MOVED TARGET   moves DIR to MOVED and puts a symbolic link to TARGET in its place
#   link LINK TARGET        makes LINK a symbolic link to TARGET
#   bind DIR AT             mounts DIR at the directory AT as well (a bind mount), undone when
#                           the harness ends; only in the mount namespace that the whole run
#                           was given, Wine's server too, named in TANDREL_RUNNER_MOUNTS (as
#                           /proc/self/ns/mnt names it; .ci/windows sets it as root)
#   unbind AT               undoes the bind mount at AT
#
# Usage: tests/wine_host_harness.sh PROGRAM.exe [ARGUMENTS...]; exits with the program's status.
set -euo pipefail

control=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-harness.XXXXXX")
helper=
finish() {
  if [ -n "$helper" ]; then
    kill "$helper" 2>/dev/null || true
    wait "$helper" 2>/dev/null || true
  fi
  # The mounts made, last first.
  if [ -e "$control/mounts" ]; then
    tac "$control/mounts" | while IFS= read -r at; do umount -l -- "$at" 2>/dev/null || true; done
  fi
  rm -rf "$control"
}

# True when mounts made here stay in the run's own namespace.
inRunsNamespace() {
  [ -n "${TANDREL_RUNNER_MOUNTS:-}" ] &&
    [ "$(readlink /proc/self/ns/mnt 2>/dev/null)" = "$TANDREL_RUNNER_MOUNTS" ]
}
trap finish EXIT

serve() {
  local verb first second third status
  while :; do
    if [ -e "$control/request" ]; then
      IFS=$'\t' read -r verb first second third <"$control/request" || true
      status=ok
      case $verb in
        swap) { mv -T -- "$first" "$second" && ln -s -- "$third" "$first"; } || status=failed ;;
        link) ln -s -- "$second" "$first" || status=failed ;;
        bind)
          { inRunsNamespace && mount --bind -- "$first" "$second" &&
            printf '%s\n' "$second" >>"$control/mounts"; } || status=failed
          ;;
        unbind) { inRunsNamespace && umount -l -- "$first"; } || status=failed ;;
        *) status=failed ;;
      esac
      rm -f "$control/request"
      printf '%s\n' "$status" >"$control/done.part"
      mv -f "$control/done.part" "$control/done"
    fi
    sleep 0.02
  done
}
serve </dev/null >/dev/null 2>&1 &
helper=$!

status=0
TANDREL_HOST_HARNESS="Z:${control//\//\\}" wine "$@" || status=$?
exit "$status"
