#include "reconcile/target_lookup.h"

#include <algorithm>
#include <cstring>

#include "platform/file_system.h"

namespace {

unsigned char FoldCase(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Orders names ignoring the case of the ASCII letters; 0 when they match that way.
int CompareFolded(const char* left, const char* right) {
  const auto* a = reinterpret_cast<const unsigned char*>(left);
  const auto* b = reinterpret_cast<const unsigned char*>(right);
  while (*a != 0 && FoldCase(*a) == FoldCase(*b)) {
    ++a;
    ++b;
  }
  return static_cast<int>(FoldCase(*a)) - static_cast<int>(FoldCase(*b));
}

int CompareNames(const DirEntry* a, const DirEntry* b) {
  return std::strcmp(a->record.name, b->record.name);
}

bool SameName(const DirEntry* a, const DirEntry* b) { return CompareNames(a, b) == 0; }

bool SameFoldedName(const DirEntry* a, const DirEntry* b) {
  return CompareFolded(a->record.name, b->record.name) == 0;
}

const DirEntry* Previous(const DirEntry* entry) {
  return static_cast<const DirEntry*>(entry->prev);
}

// The first node from `list` on whose name matches `entry`'s byte for byte, or null.
DirEntry* FindExact(const DirEntry* entry, DirEntry* list) {
  for (DirEntry* candidate = list; candidate != nullptr; candidate = candidate->Next()) {
    if (SameName(candidate, entry)) {
      return candidate;
    }
  }
  return nullptr;
}

// True when the list that holds `entry` has a node named byte for byte as `target`.
bool ListHoldsName(const DirEntry* entry, const DirEntry* target) {
  const DirEntry* first = entry;
  while (Previous(first) != nullptr) {
    first = Previous(first);
  }
  for (const DirEntry* node = first; node != nullptr; node = node->Next()) {
    if (SameName(node, target)) {
      return true;
    }
  }
  return false;
}

// True when the names of the list from `first` on never descend in byte order.
bool InByteOrder(const DirEntry* first) {
  for (const DirEntry* node = first; node != nullptr && node->Next() != nullptr;
       node = node->Next()) {
    if (CompareNames(node, node->Next()) > 0) {
      return false;
    }
  }
  return true;
}

// The first node from `node` on (a list in byte order) whose name is not below `entry`'s.
template <typename Node>
Node* SkipBelow(Node* node, const DirEntry* entry) {
  while (node != nullptr && CompareNames(node, entry) < 0) {
    node = node->Next();
  }
  return node;
}

}  // namespace

DirEntry* FindEntry(const DirEntry* entry, DirEntry* list) {
  DirEntry* exact = FindExact(entry, list);
  if (exact != nullptr) {
    return exact;
  }
  // The source entries of the same folded name that come earlier and have no exact match
  // have taken the first matches ignoring case, one each, in list order.
  std::size_t taken = 0;
  for (const DirEntry* earlier = Previous(entry); earlier != nullptr; earlier = Previous(earlier)) {
    if (SameFoldedName(earlier, entry) && FindExact(earlier, list) == nullptr) {
      ++taken;
    }
  }
  for (DirEntry* candidate = list; candidate != nullptr; candidate = candidate->Next()) {
    if (!SameFoldedName(candidate, entry) || ListHoldsName(entry, candidate)) {
      continue;
    }
    if (taken == 0) {
      return candidate;
    }
    --taken;
  }
  return nullptr;
}

// A target node in an index, with its place in the list (which orders nodes of equal keys)
// and what the folded search keeps.
struct LookupSlot {
  DirEntry* node;
  std::size_t position;
  std::size_t claimed;  // first slot of a run of equal folded names: nodes of it spent
  bool heldBySource;    // the source list names the node byte for byte
};

namespace {

bool SlotByName(const LookupSlot& a, const LookupSlot& b) {
  int order = CompareNames(a.node, b.node);
  return order != 0 ? order < 0 : a.position < b.position;
}

bool SlotByFoldedName(const LookupSlot& a, const LookupSlot& b) {
  int order = CompareFolded(a.node->record.name, b.node->record.name);
  return order != 0 ? order < 0 : a.position < b.position;
}

bool SlotNameBelow(const LookupSlot& slot, const DirEntry* entry) {
  return CompareNames(slot.node, entry) < 0;
}

bool SlotFoldedNameBelow(const LookupSlot& slot, const DirEntry* entry) {
  return CompareFolded(slot.node->record.name, entry->record.name) < 0;
}

// Memory for `count` slots from AllocateMemory, or null.
LookupSlot* AllocateSlots(std::size_t count) {
  if (count == 0 || count > static_cast<std::size_t>(-1) / sizeof(LookupSlot)) {
    return nullptr;
  }
  return static_cast<LookupSlot*>(platform::AllocateMemory(count * sizeof(LookupSlot)));
}

// Fills `slots` with the nodes of the list from `first` on, in list order.
template <typename Node>
void FillSlots(LookupSlot* slots, Node* first) {
  std::size_t position = 0;
  for (Node* node = first; node != nullptr; node = node->Next(), ++position) {
    slots[position] = {const_cast<DirEntry*>(static_cast<const DirEntry*>(node)), position, 0,
                       false};
  }
}

}  // namespace

TargetLookup::TargetLookup(DirEntry* sourceList, DirEntry* targetList)
    : sourceFirst_(sourceList == nullptr ? nullptr : FirstEntry(sourceList)),
      first_(targetList == nullptr ? nullptr : FirstEntry(targetList)),
      cursor_(first_) {
  for (DirEntry* entry = first_; entry != nullptr; entry = entry->Next()) {
    ++count_;
    last_ = entry;
  }
  targetInOrder_ = InByteOrder(first_);
  if (targetInOrder_ || count_ <= kIndexThreshold) {
    return;
  }
  // Without the memory for this index the exact match is a search of the list.
  exact_ = AllocateSlots(count_);
  if (exact_ != nullptr) {
    FillSlots(exact_, first_);
    std::sort(exact_, exact_ + count_, SlotByName);
  }
}

TargetLookup::~TargetLookup() {
  platform::ReleaseMemory(exact_);
  platform::ReleaseMemory(folded_);
}

DirEntry* TargetLookup::Find(const DirEntry* entry) {
  if (first_ == nullptr) {
    return nullptr;
  }
  DirEntry* exact = FindExactMatch(entry);
  return exact != nullptr ? exact : FindFoldedMatch(entry);
}

DirEntry* TargetLookup::FindExactMatch(const DirEntry* entry) {
  if (targetInOrder_) {
    DirEntry* found = MoveCursorTo(entry);
    if (found != nullptr) {
      return found;
    }
    // A name below one asked before may lie behind the cursor: the node before it tells.
    const DirEntry* before = cursor_ != nullptr ? Previous(cursor_) : last_;
    if (before == nullptr || CompareNames(before, entry) < 0) {
      return nullptr;
    }
    cursor_ = first_;
    return MoveCursorTo(entry);
  }
  if (exact_ == nullptr) {
    return FindExact(entry, first_);
  }
  LookupSlot* found = std::lower_bound(exact_, exact_ + count_, entry, SlotNameBelow);
  return found != exact_ + count_ && SameName(found->node, entry) ? found->node : nullptr;
}

// Moves the cursor on past the names below `entry`'s. Returns the node it stops at when that
// one has the name, else null.
DirEntry* TargetLookup::MoveCursorTo(const DirEntry* entry) {
  for (; cursor_ != nullptr; cursor_ = cursor_->Next()) {
    const int order = CompareNames(cursor_, entry);
    if (order >= 0) {
      return order == 0 ? cursor_ : nullptr;
    }
  }
  return nullptr;
}

DirEntry* TargetLookup::FindFoldedMatch(const DirEntry* entry) {
  if (!foldedTried_) {
    // Made at the first name without an exact match: a pass over synchronised trees never
    // needs it.
    foldedTried_ = true;
    bothInOrder_ = targetInOrder_ && InByteOrder(sourceFirst_);
    folded_ = NewIndex();
  }
  if (folded_ != nullptr) {
    return FindFoldedInIndex(entry);
  }
  if (bothInOrder_) {
    return FindFoldedByWalk(entry);
  }
  return FindEntry(entry, first_);
}

DirEntry* TargetLookup::FindFoldedInIndex(const DirEntry* entry) {
  LookupSlot* const end = folded_ + count_;
  LookupSlot* run = std::lower_bound(folded_, end, entry, SlotFoldedNameBelow);
  if (run == end || !SameFoldedName(run->node, entry)) {
    return nullptr;
  }
  for (LookupSlot* candidate = run + run->claimed; candidate != end; ++candidate) {
    if (!SameFoldedName(candidate->node, entry)) {
      break;
    }
    ++run->claimed;
    if (!candidate->heldBySource) {
      return candidate->node;
    }
  }
  return nullptr;
}

// Both lists are in byte order, so each walk below keeps one node of the other list in step
// and learns whether that list holds a name exactly by one comparison: a lookup costs one pass
// along each list, and a pass of the reconcile at most their product, with no memory at all.
DirEntry* TargetLookup::FindFoldedByWalk(const DirEntry* entry) const {
  std::size_t taken = 0;
  DirEntry* target = first_;
  for (const DirEntry* earlier = sourceFirst_; earlier != entry && earlier != nullptr;
       earlier = earlier->Next()) {
    target = SkipBelow(target, earlier);
    const bool exact = target != nullptr && SameName(target, earlier);
    if (!exact && SameFoldedName(earlier, entry)) {
      ++taken;
    }
  }
  const DirEntry* source = sourceFirst_;
  for (DirEntry* candidate = first_; candidate != nullptr; candidate = candidate->Next()) {
    source = SkipBelow(source, candidate);
    if (!SameFoldedName(candidate, entry) || (source != nullptr && SameName(source, candidate))) {
      continue;
    }
    if (taken == 0) {
      return candidate;
    }
    --taken;
  }
  return nullptr;
}

// The target nodes sorted ignoring case and marked, or null when the memory cannot be had.
LookupSlot* TargetLookup::NewIndex() const {
  LookupSlot* slots = AllocateSlots(count_);
  if (slots == nullptr) {
    return nullptr;
  }
  FillSlots(slots, first_);
  if (!MarkHeldBySource(slots)) {
    platform::ReleaseMemory(slots);
    return nullptr;
  }
  std::sort(slots, slots + count_, SlotByFoldedName);
  return slots;
}

// Marks each slot of `slots` (in list order) whose name the source list holds byte for byte.
// False when the memory this needs cannot be had.
bool TargetLookup::MarkHeldBySource(LookupSlot* slots) const {
  if (bothInOrder_) {
    const DirEntry* source = sourceFirst_;
    for (std::size_t i = 0; i < count_; ++i) {
      source = SkipBelow(source, slots[i].node);
      slots[i].heldBySource = source != nullptr && SameName(source, slots[i].node);
    }
    return true;
  }
  std::size_t sourceCount = 0;
  for (const DirEntry* entry = sourceFirst_; entry != nullptr; entry = entry->Next()) {
    ++sourceCount;
  }
  if (sourceCount == 0) {
    return true;
  }
  LookupSlot* sources = AllocateSlots(sourceCount);
  if (sources == nullptr) {
    return false;
  }
  FillSlots(sources, sourceFirst_);
  std::sort(sources, sources + sourceCount, SlotByName);
  for (std::size_t i = 0; i < count_; ++i) {
    LookupSlot* found =
        std::lower_bound(sources, sources + sourceCount, slots[i].node, SlotNameBelow);
    slots[i].heldBySource = found != sources + sourceCount && SameName(found->node, slots[i].node);
  }
  platform::ReleaseMemory(sources);
  return true;
}
