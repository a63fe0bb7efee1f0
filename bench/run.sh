#!/usr/bin/env bash
# The benchmark: Tandrel against cp, rsync, unison and a find walk, on synthetic trees.
# See bench/README.md. Run from anywhere:  bench/run.sh [options]
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/run.sh [options]
  --rounds N        timed runs of every command in each scenario (default 5)
  --slow-rounds N   runs of the scenarios whose peers take many seconds (2, 5; default 3)
  --million         also run scenario 6 at 1,000,000 files (about 15 GB of scratch space)
  --only LIST       run only these scenarios, e.g. "1a 3 6" (1a 1b 2 3 4 4u 5 6 out)
  --binary PATH     measure this tandrel binary instead of building build/release
  --results FILE    where to write the figures (default bench/RESULTS.md; "-" for none)
  --keep            leave the scratch folder in place
  --image-dir DIR   where the loop image of the initial copies' target lies (default: the
                    scratch folder; on a tmpfs such as /dev/shm a flush costs the file
                    system's own work only, no device's)
Scratch space is taken in $TMPDIR (default /tmp). Initial copies go to a file system made
afresh with mkfs on a loop image before every run, which needs root (or sudo).
EOF
}

ROUNDS=5
SLOW_ROUNDS=3
MILLION=0
ONLY="1a 1b 2 3 4 4u 5 6 out"
BINARY=""
KEEP=0
IMAGE_DIR=""
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RESULTS="$ROOT/bench/RESULTS.md"
while (($#)); do
  case $1 in
    --rounds) ROUNDS=$2; shift ;;
    --slow-rounds) SLOW_ROUNDS=$2; shift ;;
    --million) MILLION=1 ;;
    --only) ONLY=$2; shift ;;
    --binary) BINARY=$2; shift ;;
    --results) RESULTS=$2; shift ;;
    --keep) KEEP=1 ;;
    --image-dir) IMAGE_DIR=$2; shift ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
  shift
done

say() { printf '%s\n' "$*" >&2; }
wants() { [[ " $ONLY " == *" $1 "* ]]; }

# --- Tools -------------------------------------------------------------------------------
missing=()
command -v rsync >/dev/null || missing+=(rsync)
command -v unison >/dev/null || missing+=(unison)
command -v hyperfine >/dev/null || missing+=(hyperfine)
[[ -x /usr/bin/time ]] || missing+=(time)
command -v mkfs.ext4 >/dev/null || missing+=(e2fsprogs)
command -v cmake >/dev/null || missing+=(cmake)
command -v c++ >/dev/null || missing+=(g++)
if ((${#missing[@]})); then
  say "Installing ${missing[*]} with apt-get"
  SUDO=""
  (($(id -u) == 0)) || SUDO=sudo
  $SUDO apt-get -o DPkg::Lock::Timeout=300 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq "${missing[@]}" >/dev/null
fi
# rsync flushes every file it writes with --fsync (rsync 3.2.4 and later).
RSYNC_FSYNC=1
rsync --help 2>/dev/null | grep -q -- '--fsync' || RSYNC_FSYNC=0

# --- Build -------------------------------------------------------------------------------
if [[ -z $BINARY ]]; then
  say "Building the release binary"
  (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release >/dev/null)
  BINARY="$ROOT/build/release/main/tandrel"
fi
BINARY=$(cd "$(dirname "$BINARY")" && pwd)/$(basename "$BINARY")
[[ -x $BINARY ]] || { say "no binary at $BINARY"; exit 1; }

# --- Scratch space -----------------------------------------------------------------------
BASE=${TMPDIR:-/tmp}
NEED_MB=9000
((MILLION)) && NEED_MB=$((NEED_MB + 15000))
FREE_MB=$(df -Pm "$BASE" | awk 'NR == 2 { print $4 }')
if ((FREE_MB < NEED_MB)); then
  say "Only $FREE_MB MB free in $BASE; the benchmark needs about $NEED_MB MB (set TMPDIR)."
  exit 1
fi
S=$(mktemp -d "$BASE/tandrel-bench.XXXXXX")
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
root_access
FRESH="$S/fresh"  # mount point of the fresh file system of the initial copies
IMAGE="${IMAGE_DIR:-$S}/tandrel-bench-$$.img"
cleanup() {
  unmount_image "$IMAGE" "$FRESH"
  ((KEEP)) && say "Scratch kept in $S" || rm -rf "$S"
}
trap cleanup EXIT
mkdir -p "$S/bin" "$S/trees" "$S/w" "$S/home" "$FRESH"
c++ -O2 -std=c++17 -o "$S/bin/make_tree" "$ROOT/bench/make_tree.cc"
c++ -O2 -std=c++17 -o "$S/bin/line_cost" "$ROOT/bench/line_cost.cc"
c++ -O2 -std=c++17 -o "$S/bin/bare" "$ROOT/bench/bare.cc"
MK="$S/bin/make_tree"
BARE="$S/bin/bare"
T="$BINARY"
SAMPLES="$S/samples"
REPORT="$S/report.md"
: >"$SAMPLES"
: >"$REPORT"
WARNINGS=()

q() { printf '%q ' "$@"; }
emit() { printf '%s\n' "$*" | tee -a "$REPORT" >&2; }
unison_cmd() { q env HOME="$S/home" unison "$1" "$2" -batch -prefer newer -times; }
# One way, as the program's "!SRC DST": unison told to take the source's side in every case.
unison_one_way() { q env HOME="$S/home" unison "$1" "$2" -batch -force "$1" -times; }

# --- Measuring ---------------------------------------------------------------------------
# measure SCENARIO TOOL COMMAND: runs COMMAND once (output to $S/out, errors to $S/err) and
# records its wall time in microseconds and its peak resident memory in KB.
measure() {
  local scenario=$1 tool=$2 command=$3 start end status=0
  sync
  start=$(date +%s%N)
  eval "/usr/bin/time -f %M -o $(q "$S/mem") $command" >"$S/out" 2>"$S/err" || status=$?
  end=$(date +%s%N)
  if ((status != 0)); then
    WARNINGS+=("$scenario $tool: exit status $status ($(tail -n 2 "$S/err" | tr '\n' ' '))")
  fi
  echo "$scenario $tool $(((end - start) / 1000)) $(tail -n 1 "$S/mem") ${ROUND:-0}" >>"$SAMPLES"
}

# pair_ratio SCENARIO TOOL: the median over the rounds of Tandrel's time divided by TOOL's in
# the same round (each round runs every command once, one after the other), with the range.
pair_ratio() {
  awk -v s="$1" -v t="$2" '
    $1 == s && $2 == "tandrel" { own[$5] = $3 }
    $1 == s && $2 == t { peer[$5] = $3 }
    END {
      n = 0
      for (r in own) if ((r in peer) && peer[r] > 0) v[++n] = own[r] / peer[r]
      if (n == 0) { print "-"; exit }
      for (i = 2; i <= n; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
      m = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      printf "%.2f (%.2f-%.2f)", m, v[1], v[n]
    }' "$SAMPLES"
}
pair_median() { pair_ratio "$1" "$2" | awk '{ print $1 }'; }

# median of the numbers on standard input
median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
field() { awk -v s="$1" -v t="$2" -v f="$3" '$1 == s && $2 == t { print $f }' "$SAMPLES"; }
median_ms() { field "$1" "$2" 3 | median | awk '{ printf "%.1f", $1 / 1000 }'; }
median_kb() { field "$1" "$2" 4 | median | awk '{ printf "%d", $1 }'; }
range_ms() { field "$1" "$2" 3 | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.0f-%.0f", lo / 1000, hi / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }

# compare SCENARIO ROUNDS PREPARE NAME COMMAND [NAME COMMAND ...]: runs every command ROUNDS
# times, in alternation (each round starting one command later), calling PREPARE NAME before
# each run, then prints medians, peak memory and Tandrel's ratio to each peer.
compare() {
  local scenario=$1 rounds=$2 prepare=$3
  shift 3
  local names=() commands=()
  while (($#)); do
    names+=("$1")
    commands+=("$2")
    shift 2
  done
  local count=${#names[@]} round k i
  for ((round = 0; round < rounds; round++)); do
    for ((k = 0; k < count; k++)); do
      i=$(((round + k) % count))
      [[ -z $prepare ]] || "$prepare" "${names[i]}"
      ROUND=$round measure "$scenario" "${names[i]}" "${commands[i]}"
      [[ -z ${CHECK:-} ]] || "$CHECK" "${names[i]}"
    done
  done
  emit ""
  emit "| $scenario | median ms | range ms | peak KB | tandrel / this: median of the rounds' pairs (range) |"
  emit "|---|---:|---:|---:|---:|"
  for name in "${names[@]}"; do
    local paired="1.00"
    [[ $name == tandrel ]] || paired=$(pair_ratio "$scenario" "$name")
    emit "| $name | $(median_ms "$scenario" "$name") | $(range_ms "$scenario" "$name") | $(median_kb "$scenario" "$name") | $paired |"
  done
}

TARGETS=()
# target TEXT VALUE LIMIT le|ge: records whether VALUE <= (or >=) LIMIT.
target() {
  local verdict
  [[ $2 != - && -n $2 ]] || { TARGETS+=("| $1 | - | $4 $3 | not measured |"); return 0; }
  [[ $1 != *"flushes nothing"* ]] || { TARGETS+=("| $1 | $2 | $4 $3 | not judged |"); return 0; }
  verdict=$(awk -v v="$2" -v l="$3" -v d="$4" 'BEGIN {
    ok = (d == "le") ? (v <= l) : (v >= l)
    if (ok) print "met"; else if (d == "le") printf "missed by %.0f%%", (v / l - 1) * 100; else printf "missed by %.0f%%", (l / v - 1) * 100 }')
  TARGETS+=("| $1 | $2 | $4 $3 | $verdict |")
}

# --- Trees -------------------------------------------------------------------------------
TREE_A="$S/trees/a"  # 50,000 files of 1-8 KiB in 500 directories
TREE_B="$S/trees/b"  # four files of 64 MiB
FLAT="$S/trees/flat" # 100,000 files of 1-8 KiB in one directory
TOUCH_TIME=1700000000
touches=0

# The target of an initial copy lies on a file system made afresh before every run (untimed):
# right after the last run's files are deleted, ext4 passes over recently freed inodes and a
# create costs 17-327 us from run to run. Without root or sudo, a fresh directory instead.
if ((!FRESH_FS)); then
  WARNINGS+=("no root or sudo: initial copies went to a directory of the scratch disk, not a fresh file system")
fi
DST="$FRESH/dst"
fresh_target() {
  if ((FRESH_FS)); then
    fresh_image ext4 "$IMAGE" "$FRESH"
  else
    rm -rf "$DST"
  fi
  mkdir "$DST"
  rm -rf "$S/home/.unison"
}

say "Scratch: $S ($(nproc) cores)"
if wants 1a || wants 2 || wants 3 || wants 4 || wants 4u; then
  say "Making tree (a)"
  "$MK" make "$TREE_A" 500 100 1024 8192 1
fi

# The peers of a one-way initial copy of SOURCE into $DST, as NAME COMMAND pairs in PEERS: the
# program, the floors without a flush and with one per file, cp, rsync with and without a
# flush of every file, and unison one way.
copy_peers() {
  local source=$1
  PEERS=(tandrel "$(q "$T" "!$source" "$DST")"
    bare-copy "$(q "$BARE" copy "$source" "$DST")"
    bare-durable "$(q "$BARE" durable-copy "$source" "$DST")"
    cp "$(q cp -r --preserve=timestamps "$source/." "$DST")"
    rsync "$(q rsync -rt "$source/" "$DST/")")
  ((RSYNC_FSYNC)) && PEERS+=(rsync-fsync "$(q rsync -rt --fsync "$source/" "$DST/")")
  PEERS+=(unison "$(unison_one_way "$source" "$DST")")
}

# The targets against the durable floor and rsync --fsync compare equal safety only where the
# binary measured flushes each copy (strace tells, where it is installed).
AT_EQUAL=""
if command -v strace >/dev/null; then
  probe="$S/w/probe"
  mkdir -p "$probe/src" "$probe/dst"
  echo x >"$probe/src/f"
  if ! strace -f -e trace=fsync,fdatasync -o "$probe/trace" "$T" "!$probe/src" "$probe/dst" >/dev/null 2>&1 ||
      ! grep -qE 'f(data)?sync\(' "$probe/trace"; then
    AT_EQUAL=" (this build flushes nothing: not at equal safety)"
  fi
  rm -rf "$probe"
fi

# copy_targets SCENARIO LIMIT: the targets of an initial copy against the floors (the durable
# one within LIMIT) and against rsync --fsync.
copy_targets() {
  target "$1: tandrel / bare safe copier, no flush (paired)" "$(pair_median "$1" bare-copy)" 1.1 le
  target "$1: tandrel / durable floor (paired)$AT_EQUAL" "$(pair_median "$1" bare-durable)" "$2" le
  ((RSYNC_FSYNC)) && target "$1: tandrel / rsync --fsync (paired)$AT_EQUAL" "$(pair_median "$1" rsync-fsync)" 1.0 le
  target "$1: tandrel / cp (paired)" "$(pair_median "$1" cp)" 1.1 le
  target "$1: tandrel / rsync (paired)" "$(pair_median "$1" rsync)" 1.0 le
}

# 1. One-way initial copy, each run onto a fresh file system.
if wants 1a; then
  say "Scenario 1a: one-way initial copy of 50,000 files"
  copy_peers "$TREE_A"
  compare 1a "$ROUNDS" fresh_target "${PEERS[@]}"
  copy_targets 1a 1.2
fi
if wants 1b; then
  say "Scenario 1b: one-way initial copy of four 64 MiB files"
  "$MK" make "$TREE_B" 0 4 67108864 67108864 2
  copy_peers "$TREE_B"
  compare 1b "$ROUNDS" fresh_target "${PEERS[@]}"
  copy_targets 1b 1.05
  rm -rf "$TREE_B"
fi

# 2. Two-way initial copy, one side empty (for every peer but unison a one-way copy does it).
if wants 2; then
  say "Scenario 2: two-way initial copy of 50,000 files"
  copy_peers "$TREE_A"
  PEERS[1]="$(q "$T" "$TREE_A" "$DST")"
  PEERS[${#PEERS[@]} - 1]="$(unison_cmd "$TREE_A" "$DST")"
  compare 2 "$SLOW_ROUNDS" fresh_target "${PEERS[@]}"
fi
unmount_image "$IMAGE" "$FRESH"
rm -rf "$S/home/.unison"

# no_op SCENARIO SOURCE: the no-op resync of SOURCE and a synchronised copy of it. A no-op
# flushes nothing, so its durable floor is the bare walk.
no_op() {
  local scenario=$1 source=$2 copy="$S/w/copy"
  rm -rf "$copy" "$S/home/.unison"
  mkdir "$copy"
  "$T" "!$source" "$copy" >/dev/null
  # One untimed run of each: rsync gives the copy's directories their source's times, cp
  # theirs, and unison builds its archive; afterwards every run finds nothing to do.
  rsync -rt "$source/" "$copy/"
  cp -ru --preserve=timestamps "$source/." "$copy"
  eval "$(unison_cmd "$source" "$copy")" >/dev/null 2>&1
  "$T" "$source" "$copy" >"$S/out"
  if grep -qE '^(Adding|Updating|Creating)' "$S/out"; then
    WARNINGS+=("$scenario: the copy was not synchronised")
  fi
  PEERS=(tandrel "$(q "$T" "$source" "$copy")"
    bare-walk "$(q "$BARE" walk "$source" "$copy")"
    find "$(q find "$source" "$copy" -printf '%T@\n')"
    cp "$(q cp -ru --preserve=timestamps "$source/." "$copy")"
    rsync "$(q rsync -rt "$source/" "$copy/")")
  ((RSYNC_FSYNC)) && PEERS+=(rsync-fsync "$(q rsync -rt --fsync "$source/" "$copy/")")
  PEERS+=(unison "$(unison_cmd "$source" "$copy")")
  compare "$scenario" "$ROUNDS" "" "${PEERS[@]}"
  rm -rf "$copy" "$S/home/.unison"
}

# 3. No-op resync.
if wants 3; then
  say "Scenario 3: no-op resync of 50,000 files"
  no_op 3 "$TREE_A"
  target "3: tandrel / find (paired)" "$(pair_median 3 find)" 0.9 le
  target "3: tandrel / bare walk (paired)" "$(pair_median 3 bare-walk)" 1.05 le
  target "3: tandrel / rsync (paired)" "$(pair_median 3 rsync)" 0.7 le
  target "3: tandrel / unison (paired)" "$(pair_median 3 unison)" 0.2 le
  target "3: tandrel / cp -u (paired)" "$(pair_median 3 cp)" 1.0 le
fi

# update_tools: the tools of the update scenarios, each with a pair of its own.
update_tools() {
  UPDATE_TOOLS=(tandrel bare-update bare-durable cp rsync)
  ((RSYNC_FSYNC)) && UPDATE_TOOLS+=(rsync-fsync)
  UPDATE_TOOLS+=(unison)
}
make_update_pairs() {  # make_update_pairs PREFIX: a synchronised pair of tree (a) per tool
  local tool
  for tool in "${UPDATE_TOOLS[@]}"; do
    mkdir -p "$S/w/$1-$tool"
    cp -a "$TREE_A" "$S/w/$1-$tool/src"
    cp -a "$TREE_A" "$S/w/$1-$tool/dst"
  done
}

# 4. Resync after touching 1% of the files on each side; every tool has its own pair. rsync
# and cp run in one direction only; the floors run once each way.
touch_pair() {
  local pair="$S/w/4-$1"
  touches=$((touches + 1))
  local time=$((TOUCH_TIME + 2 * touches))
  "$MK" touch "$pair/src" 500 100 100 0 "$time"
  "$MK" touch "$pair/dst" 500 100 100 50 "$time"
}
check_touched() {
  if [[ $1 == tandrel ]] && (($(grep -c '^Updating file ' "$S/out") != 1000)); then
    WARNINGS+=("4: tandrel updated $(grep -c '^Updating file ' "$S/out") files, not 1000")
  fi
}
if wants 4; then
  say "Scenario 4: resync after touching 1% of the files on each side"
  update_tools
  make_update_pairs 4
  eval "$(unison_cmd "$S/w/4-unison/src" "$S/w/4-unison/dst")" >/dev/null 2>&1
  W="$S/w/4"
  PEERS=(tandrel "$(q "$T" "$W-tandrel/src" "$W-tandrel/dst")"
    bare-update "$(q sh -c "$(q "$BARE" update "$W-bare-update/src" "$W-bare-update/dst") && $(q "$BARE" update "$W-bare-update/dst" "$W-bare-update/src")")"
    bare-durable "$(q sh -c "$(q "$BARE" durable-update "$W-bare-durable/src" "$W-bare-durable/dst") && $(q "$BARE" durable-update "$W-bare-durable/dst" "$W-bare-durable/src")")"
    cp "$(q cp -ru --preserve=timestamps "$W-cp/src/." "$W-cp/dst")"
    rsync "$(q rsync -rt "$W-rsync/src/" "$W-rsync/dst/")")
  ((RSYNC_FSYNC)) && PEERS+=(rsync-fsync "$(q rsync -rt --fsync "$W-rsync-fsync/src/" "$W-rsync-fsync/dst/")")
  PEERS+=(unison "$(unison_cmd "$W-unison/src" "$W-unison/dst")")
  CHECK=check_touched compare 4 "$ROUNDS" touch_pair "${PEERS[@]}"
  target "4: tandrel / durable floor (paired)$AT_EQUAL" "$(pair_median 4 bare-durable)" 1.2 le
  rm -rf "$S/w"/4-* "$S/home/.unison"
fi

# 4u. One-way resync after 10% of the source files got a new stamp: 5,000 updates a run.
update_tenth() {
  touches=$((touches + 1))
  "$MK" touch "$S/w/4u-$1/src" 500 100 10 $((touches % 10)) $((TOUCH_TIME + 2 * touches))
}
check_updated() {
  if [[ $1 == tandrel ]] && (($(grep -c '^Updating file ' "$S/out") != 5000)); then
    WARNINGS+=("4u: tandrel updated $(grep -c '^Updating file ' "$S/out") files, not 5000")
  fi
}
if wants 4u; then
  say "Scenario 4u: one-way resync after 10% of the source files changed"
  update_tools
  make_update_pairs 4u
  W="$S/w/4u"
  eval "$(unison_one_way "$W-unison/src" "$W-unison/dst")" >/dev/null 2>&1
  PEERS=(tandrel "$(q "$T" "!$W-tandrel/src" "$W-tandrel/dst")"
    bare-update "$(q "$BARE" update "$W-bare-update/src" "$W-bare-update/dst")"
    bare-durable "$(q "$BARE" durable-update "$W-bare-durable/src" "$W-bare-durable/dst")"
    cp "$(q cp -ru --preserve=timestamps "$W-cp/src/." "$W-cp/dst")"
    rsync "$(q rsync -rt "$W-rsync/src/" "$W-rsync/dst/")")
  ((RSYNC_FSYNC)) && PEERS+=(rsync-fsync "$(q rsync -rt --fsync "$W-rsync-fsync/src/" "$W-rsync-fsync/dst/")")
  PEERS+=(unison "$(unison_one_way "$W-unison/src" "$W-unison/dst")")
  CHECK=check_updated compare 4u "$ROUNDS" update_tenth "${PEERS[@]}"
  target "4u: tandrel / durable floor (paired)$AT_EQUAL" "$(pair_median 4u bare-durable)" 1.2 le
  ((RSYNC_FSYNC)) && target "4u: tandrel / rsync --fsync (paired)$AT_EQUAL" "$(pair_median 4u rsync-fsync)" 1.0 le
  rm -rf "$S/w"/4u-* "$S/home/.unison"
fi
rm -rf "$TREE_A"

# 5. One flat directory of 100,000 files.
if wants 5; then
  say "Scenario 5: one directory of 100,000 files"
  "$MK" make "$FLAT" 0 100000 1024 8192 3
  copy_peers "$FLAT"
  compare 5-copy "$SLOW_ROUNDS" fresh_target "${PEERS[@]}"
  unmount_image "$IMAGE" "$FRESH"
  no_op 5-noop "$FLAT"
  target "5: no-op, tandrel / find (paired)" "$(pair_median 5-noop find)" 1.5 le
  rm -rf "$FLAT"
fi

# 6. Scaling of the no-op resync: time and peak memory per entry.
if wants 6; then
  say "Scenario 6: scaling of the no-op resync"
  mkdir -p "$S/w/empty-a" "$S/w/empty-b"
  for ((k = 0; k < ROUNDS; k++)); do
    measure 6-empty tandrel "$(q "$T" "$S/w/empty-a" "$S/w/empty-b")"
  done
  baseKb=$(median_kb 6-empty tandrel)
  sizes="10000 100000"
  ((MILLION)) && sizes="$sizes 1000000"
  perEntry=()
  rows=()
  for files in $sizes; do
    dirs=$((files / 100))
    say "  $files files"
    "$MK" make "$S/w/6-src" "$dirs" 100 1024 8192 4
    "$MK" make "$S/w/6-dst" "$dirs" 100 1024 8192 4
    "$T" "$S/w/6-src" "$S/w/6-dst" >/dev/null
    compare "6-$files" "$ROUNDS" "" \
      tandrel "$(q "$T" "$S/w/6-src" "$S/w/6-dst")" \
      find "$(q find "$S/w/6-src" "$S/w/6-dst" -printf '%T@\n')"
    entries=$((2 * (files + dirs)))
    ms=$(median_ms "6-$files" tandrel)
    kb=$(median_kb "6-$files" tandrel)
    ns=$(awk -v m="$ms" -v e="$entries" 'BEGIN { printf "%.0f", m * 1e6 / e }')
    perEntry+=("$ns")
    bytes=$(awk -v k="$kb" -v e="$entries" 'BEGIN { printf "%.1f", k * 1024 / e }')
    net=$(awk -v k="$kb" -v b="$baseKb" -v e="$entries" 'BEGIN { printf "%.1f", (k - b) * 1024 / e }')
    rows+=("| $files | $entries | $ms | $(median_ms "6-$files" find) | $ns | $kb | $bytes | $net |")
    lastBytes=$bytes
    rm -rf "$S/w/6-src" "$S/w/6-dst"
  done
  emit ""
  emit "| 6: files per tree | entries, both trees | tandrel median ms | find median ms | ns per entry | peak KB | bytes per entry | above empty run, bytes per entry |"
  emit "|---:|---:|---:|---:|---:|---:|---:|---:|"
  for line in "${rows[@]}"; do emit "$line"; done
  emit ""
  emit "Peak memory of a run on two empty directories: $baseKb KB."
  flat=$(printf '%s\n' "${perEntry[@]}" | sort -n | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f", hi / lo }')
  target "6: time per entry, slowest / fastest size" "$flat" 1.3 le
  target "6: peak bytes per entry at the largest size" "$lastBytes" 100 le
fi

# Output: what a line and its flush cost, to a file and to a pipe.
if wants out; then
  say "Output: the cost of a line and its flush"
  "$MK" make "$S/w/clash-src" 0 50000 0 0 5
  "$MK" dirs "$S/w/clash-dst" 50000
  lines=$( ("$T" "$S/w/clash-src" "$S/w/clash-dst" || true) | wc -l)
  hyper() {  # hyper WHERE COMMAND...: median seconds of each command
    local where=$1
    shift
    hyperfine -N -i --warmup 1 --runs "$ROUNDS" --output="$where" --export-csv "$S/h.csv" "$@" >/dev/null 2>&1
    awk -F, 'NR > 1 { print $4 }' "$S/h.csv"
  }
  emit ""
  emit "Tandrel on a pair whose 50,000 names are files on one side and directories on the other ($lines lines, two per name and pass, nothing copied):"
  emit ""
  emit "| standard output | median ms | above /dev/null, us per line |"
  emit "|---|---:|---:|"
  nullSec=""
  for where in null "$S/w/out.txt" pipe; do
    sec=$(hyper "$where" "$(q "$T" "$S/w/clash-src" "$S/w/clash-dst")")
    [[ -n $nullSec ]] || nullSec=$sec
    label=$where
    [[ $where == "$S/w/out.txt" ]] && label=file
    [[ $where == null ]] && label=/dev/null
    emit "| $label | $(awk -v s="$sec" 'BEGIN { printf "%.1f", s * 1000 }') | $(awk -v s="$sec" -v n="$nullSec" -v l="$lines" 'BEGIN { printf "%.2f", (s - n) * 1e6 / l }') |"
  done
  emit ""
  emit "The same $lines lines written through stdio alone (bench/line_cost.cc), with a flush per line and without:"
  emit ""
  emit "| standard output | flush per line, ms | stdio buffering, ms | cost of the flush, us per line |"
  emit "|---|---:|---:|---:|"
  for where in "$S/w/out.txt" pipe; do
    mapfile -t secs < <(hyper "$where" "$(q "$S/bin/line_cost" flush "$lines")" \
      "$(q "$S/bin/line_cost" buffered "$lines")")
    label=$where
    [[ $where == "$S/w/out.txt" ]] && label=file
    emit "| $label | $(awk -v s="${secs[0]}" 'BEGIN { printf "%.1f", s * 1000 }') | $(awk -v s="${secs[1]}" 'BEGIN { printf "%.1f", s * 1000 }') | $(awk -v a="${secs[0]}" -v b="${secs[1]}" -v l="$lines" 'BEGIN { printf "%.2f", (a - b) * 1e6 / l }') |"
  done
  rm -rf "$S/w/clash-src" "$S/w/clash-dst" "$S/w/out.txt"
fi

# --- Results -----------------------------------------------------------------------------
if ((${#TARGETS[@]})); then
  emit ""
  emit "| target | measured | wanted | verdict |"
  emit "|---|---:|---:|---|"
  for line in "${TARGETS[@]}"; do emit "$line"; done
fi
if ((${#WARNINGS[@]})); then
  emit ""
  for line in "${WARNINGS[@]}"; do emit "Warning: $line"; done
fi

if [[ $RESULTS != - ]]; then
  commit=$(cd "$ROOT" && git rev-parse --short HEAD 2>/dev/null || echo unknown)
  {
    echo "<!-- bench/run.sh writes everything from here to the end marker -->"
    echo "## Latest run"
    echo ""
    echo "- When: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $commit; binary ${BINARY#"$ROOT/"}"
    echo "- Machine: $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)), $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo) RAM, Linux $(uname -r), scratch on $(findmnt -n -o FSTYPE -T "$S" 2>/dev/null || stat -f -c %T "$S")"
    echo "- Peers: $(cp --version | head -n 1), $(rsync --version | head -n 1 | awk '{ print $1, $2, $3 }'), $(unison -version 2>/dev/null | head -n 1), $(find --version | head -n 1)"
    echo "- Rounds: $ROUNDS ($SLOW_ROUNDS for scenarios 2 and 5-copy); times are wall-clock medians, memory is peak resident (/usr/bin/time %M); ratios are the median of each round's pair"
    if ((FRESH_FS)); then
      echo "- Initial copies (1a, 1b, 2, 5-copy) onto an ext4 made afresh before every run on a loop image in $(findmnt -n -o FSTYPE -T "$(dirname "$IMAGE")" 2>/dev/null | head -n 1)"
    fi
    cat "$REPORT"
    echo "<!-- end of bench/run.sh output -->"
  } >"$S/generated.md"
  if [[ -f $RESULTS ]] && grep -q '^<!-- bench/run.sh writes' "$RESULTS"; then
    awk -v gen="$S/generated.md" '
      /^<!-- bench\/run.sh writes/ { while ((getline line < gen) > 0) print line; skip = 1; next }
      /^<!-- end of bench\/run.sh output -->/ { skip = 0; next }
      !skip { print }' "$RESULTS" >"$S/results.new"
    cat "$S/results.new" >"$RESULTS"
  else
    { [[ -f $RESULTS ]] && cat "$RESULTS" && echo ""; cat "$S/generated.md"; } >"$S/results.new"
    cat "$S/results.new" >"$RESULTS"
  fi
  say "Figures written to $RESULTS"
fi
