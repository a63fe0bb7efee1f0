// Which target entry answers to a source entry. Names are compared byte for byte first. Only
// when the target list has no entry of exactly the same name does an entry match ignoring the
// case of the ASCII letters a-z and A-Z (every other byte must be equal), and then only one that
// no entry of the source list names byte for byte and that no earlier source entry (in list
// order) took that way: each target entry answers to one source entry at most, so two twins
// never land on one file.
//
// The rule is kept in two forms: FindEntry, small and plain, which searches the lists afresh for
// every entry, and TargetLookup, which the reconcile pass uses and whose answers are FindEntry's.
#ifndef TANDREL_RECONCILE_TARGET_LOOKUP_H_
#define TANDREL_RECONCILE_TARGET_LOOKUP_H_

#include <cstddef>

#include "snapshot/scanner.h"

// The target entry for `entry`, a node of a source list, searching `list` from the given node
// along the next links, by the rule above; the source list is the whole list that holds
// `entry`. Null when none is left or the list is null. Reads the lists, changes nothing and
// allocates nothing; its cost grows with the product of the lengths of the two lists, and more
// where many names are twins.
DirEntry* FindEntry(const DirEntry* entry, DirEntry* list);

// Target lists longer than this get a sorted index where they are not in byte order already.
constexpr std::size_t kIndexThreshold = 32;

// A target node in an index of a TargetLookup.
struct LookupSlot;

// The target entries of one directory for the entries of one source list, asked one after the
// other in list order, each once; answers as FindEntry does from the first target node.
// The lists are read, never changed, and must outlive the lookup. For lists in ascending byte
// order of their names, as every scan makes them, an exact match costs a step along the target
// list, and a name without one a search of an index sorted ignoring case, made with memory from
// AllocateMemory at the first such name; when that memory cannot be had, one walk along both
// lists, so a pass costs at most the product of their lengths. A target list in another order
// longer than kIndexThreshold gets a sorted index for the exact match too; where either list
// is out of order and there is no memory for the index, a name without an exact match gets
// FindEntry's search.
// Invariants: while `targetInOrder_`, every target node before `cursor_` has a name below the
// one asked last, so a node at the cursor with the name asked is the first of that name. `exact_`,
// when not null, holds the `count_` target nodes sorted by name byte for byte, nodes of equal names
// in list order. `folded_`, when not null, holds them sorted ignoring case, nodes of equal folded
// names in list order, each marked when the source list names it byte for byte; the first slot of
// each run of equal folded names counts how many nodes of the run are spent, taken by a source
// entry or passed over for that mark.
class TargetLookup {
 public:
  // Either list may be any of its nodes, or null.
  TargetLookup(DirEntry* sourceList, DirEntry* targetList);
  ~TargetLookup();

  TargetLookup(const TargetLookup&) = delete;
  TargetLookup& operator=(const TargetLookup&) = delete;

  // The target entry for `entry`, the next source entry in list order, or null.
  DirEntry* Find(const DirEntry* entry);

 private:
  DirEntry* FindExactMatch(const DirEntry* entry);
  DirEntry* MoveCursorTo(const DirEntry* entry);
  DirEntry* FindFoldedMatch(const DirEntry* entry);
  DirEntry* FindFoldedInIndex(const DirEntry* entry);
  DirEntry* FindFoldedByWalk(const DirEntry* entry) const;
  LookupSlot* NewIndex() const;
  bool MarkHeldBySource(LookupSlot* slots) const;

  const DirEntry* sourceFirst_;
  DirEntry* first_;
  std::size_t count_ = 0;
  DirEntry* last_ = nullptr;
  bool targetInOrder_ = true;
  bool bothInOrder_ = false;  // known once `foldedTried_`
  DirEntry* cursor_;
  LookupSlot* exact_ = nullptr;
  bool foldedTried_ = false;
  LookupSlot* folded_ = nullptr;
};

#endif  // TANDREL_RECONCILE_TARGET_LOOKUP_H_
