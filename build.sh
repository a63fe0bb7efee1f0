#!/usr/bin/env bash
# Builds Tandrel on a Debian or Ubuntu machine, installing with apt what the build lacks first
# (as root directly, otherwise through sudo; nothing when all is there).
#
#   ./build.sh demo   builds the program (build/release) and synchronises a small demo pair
#                     in build/demo, printing what it did
#   ./build.sh test   builds every test (build/test) and runs them all
#
# With CI=true in the environment, compiler warnings count as errors.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  echo "usage: ./build.sh demo|test" >&2
  exit 2
}
[ $# -eq 1 ] || usage
case "$1" in
  demo | test) ;;
  *) usage ;;
esac
readonly what=$1

# The Debian packages this build needs that are not there yet.
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
if [ "$what" = test ] && [ ! -e /usr/include/gtest/gtest.h ]; then
  need+=(libgtest-dev)
fi

if [ ${#need[@]} -gt 0 ]; then
  echo "build.sh: installing ${need[*]}"
  if [ "$(id -u)" -eq 0 ]; then
    asRoot=()
  elif command -v sudo >/dev/null; then
    asRoot=(sudo)
  else
    echo "build.sh: ${need[*]} must be installed first, and neither root nor sudo is at hand" >&2
    exit 1
  fi
  apt=(apt-get -o DPkg::Lock::Timeout=300)
  "${asRoot[@]}" "${apt[@]}" update -qq
  "${asRoot[@]}" env DEBIAN_FRONTEND=noninteractive \
    "${apt[@]}" install -y -qq --no-install-recommends "${need[@]}"
fi

werror=OFF
[ "${CI:-}" != true ] || werror=ON
jobs=$(nproc)

if [ "$what" = demo ]; then
  cmake --preset release -DTANDREL_WERROR="$werror"
  cmake --build --preset release --parallel "$jobs"
  demo=build/demo
  rm -rf "$demo"
  mkdir -p "$demo/source/letters" "$demo/destination"
  echo hello >"$demo/source/hello.txt"
  echo "Dear reader," >"$demo/source/letters/first.txt"
  echo "only here" >"$demo/destination/notes.txt"
  echo
  echo "build.sh: synchronising $demo/source with $demo/destination:"
  echo
  (cd "$demo" && ../release/main/tandrel source destination)
  echo
  echo "build.sh: both sides now hold:"
  (cd "$demo" && find source destination | sort)
else
  cmake --preset test -DTANDREL_WERROR="$werror"
  cmake --build --preset test --parallel "$jobs"
  status=0
  ctest --preset test --parallel "$jobs" || status=$?
  # CTest lists a skipped test without the reason the test gave; its log has the reason.
  log=build/test/Testing/Temporary/LastTest.log
  [ ! -f "$log" ] || awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = ""; inside = 0; next }
    /: Skipped$/ { inside = 1; next }
    inside && /^\[  SKIPPED \]/ { inside = 0; next }
    inside { reason = reason (reason == "" ? "" : " ") $0; next }
    /^Skip regular expression found in output/ {
      if (!shown) { print "build.sh: why the tests that did not run were skipped:"; shown = 1 }
      print "\t" name ": " (reason == "" ? "(the test gave no reason)" : reason)
    }' "$log"
  exit "$status"
fi
