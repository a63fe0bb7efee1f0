#!/usr/bin/env bash
# The examples of README.md's pitfalls, run as it gives them: each command below must appear
# in README.md word for word, and then does there what README says it does.
#
#   bash tests/readme_examples.sh PATH/TO/tandrel
set -euo pipefail
readme=$(cd "$(dirname "$0")/.." && pwd)/README.md
binary=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -x "$binary" ] || {
  echo "readme_examples: no program $1" >&2
  exit 2
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin"
ln -s "$binary" "$scratch/bin/tandrel"
export PATH="$scratch/bin:$PATH"

failures=0
fail() {
  echo "readme_examples: $*" >&2
  failures=$((failures + 1))
}

# README.md with its lines joined, so that a command wrapped over two lines is found too.
readmeText=$(tr '\n' ' ' <"$readme" | tr -s ' ')
inReadme() {
  case "$readmeText" in
    *"\`$1\`"* | *"    $1 "*) ;;
    *) fail "README.md does not give \`$1\`" ;;
  esac
}

# A fresh folder to run an example in: `cd` there.
fresh() {
  rm -rf "$scratch/work"
  mkdir "$scratch/work"
  cd "$scratch/work"
}

# The lines of a run that change something.
changes() { grep -E '^(Creating directory|Adding file|Updating file) ' || true; }

# --- A file dated in the future.
readonly futureExample='touch -d 2030-01-01 a/f; tandrel a b; echo new >b/f; tandrel a b'
readonly futureFix='find a b -newermt tomorrow -exec touch -d 1980-01-02 {} +'
readonly presentDate='touch a/f'
inReadme "$futureExample"
inReadme "$futureFix"
inReadme "$presentDate"

fresh
mkdir a b && echo old >a/f
out=$(eval "$futureExample")
[ "$(printf '%s\n' "$out" | changes | tail -n 1)" = "Updating file b/f." ] ||
  fail "the future-dated example did not end with \"Updating file b/f.\""
[ "$(cat b/f)" = old ] || fail "the future-dated example did not put the old contents back"

# The present date does not do: the copy's 2030 comes back.
fresh
mkdir a b && echo old >a/f
touch -d 2030-01-01 a/f
tandrel a b >/dev/null
eval "$presentDate"
tandrel a b >/dev/null
[ "$(date -r a/f +%Y)" = 2030 ] || fail "after \`$presentDate\`, a/f did not get 2030 back"

# The fix, for copies in step and for an edit made on the other side before it.
for editFirst in no yes; do
  fresh
  mkdir a b && echo old >a/f
  touch -d 2030-01-01 a/f
  tandrel a b >/dev/null
  # The edit an hour ago, so that the later edit below falls in another 2-second step.
  [ "$editFirst" = no ] || { echo new >b/f && touch -d '1 hour ago' b/f; }
  eval "$futureFix"
  out=$(tandrel a b | changes)
  if [ "$editFirst" = yes ]; then
    [ "$out" = "Updating file a/f." ] && [ "$(cat a/f)" = new ] ||
      fail "after the fix, the edit of b/f did not travel to a/f: $out"
  else
    [ -z "$out" ] || fail "after the fix, copies in step were changed: $out"
  fi
  [ -z "$(tandrel a b | changes)" ] || fail "after the fix, the pair did not settle"
  echo newer >b/f
  out=$(tandrel a b | changes)
  [ "$out" = "Updating file a/f." ] && [ "$(cat a/f)" = newer ] ||
    fail "after the fix, a later edit of b/f did not travel (edit first: $editFirst): $out"
done

# --- The preview on copies: the lines of the real run, every time, and nothing changed.
readonly previewCommand='preview=$(mktemp -d) && cp -a work backup "$preview" && (cd "$preview" && tandrel work backup); rm -rf "$preview"'
inReadme "$previewCommand"
fresh
mkdir -p work/letters backup
echo one >work/letters/first.txt
echo two >backup/notes.txt
touch -d 2020-01-01 backup/notes.txt
echo older >work/notes.txt
touch -d 2019-01-01 work/notes.txt
before=$(find work backup -printf '%p %T@ %s\n' | sort)
first=$(eval "$previewCommand")
second=$(eval "$previewCommand")
[ "$(find work backup -printf '%p %T@ %s\n' | sort)" = "$before" ] ||
  fail "the preview changed work or backup"
real=$(tandrel work backup)
[ "$first" = "$real" ] || fail "the first preview printed"$'\n'"$first"$'\n'"not"$'\n'"$real"
[ "$second" = "$real" ] || fail "the second preview printed"$'\n'"$second"$'\n'"not"$'\n'"$real"
[ -n "$(printf '%s\n' "$real" | changes)" ] || fail "the preview's pair had nothing to do"

if [ "$failures" -gt 0 ]; then
  echo "readme_examples: $failures failed" >&2
  exit 1
fi
echo "readme_examples: every example does what README.md says"
