// Snapshot lists built by hand for the tests of the reconcile library.
#ifndef TANDREL_RECONCILE_TEST_LISTS_H_
#define TANDREL_RECONCILE_TEST_LISTS_H_

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "snapshot/list.h"
#include "snapshot/scanner.h"

// A list built by hand: names in the order given, "name/" making a directory. Returns its
// first node, null for no names; the caller releases it with FreeDirectory.
inline DirEntry* BuildList(const std::vector<std::string>& names, FileStamp stamp) {
  DirEntry* last = nullptr;
  for (const std::string& spelled : names) {
    bool directory = !spelled.empty() && spelled.back() == '/';
    std::string name = directory ? spelled.substr(0, spelled.size() - 1) : spelled;
    FindRecord record;
    std::memset(&record, 0, sizeof(record));
    record.attribute = directory ? kAttrDirectory : 0;
    record.time = stamp.time;
    record.date = stamp.date;
    std::memcpy(record.name, name.c_str(), name.size() + 1);
    DirEntry* entry = NewDirEntry(name.size());
    if (entry == nullptr) {
      ADD_FAILURE() << "no memory for " << name;
      return last == nullptr ? nullptr : FirstEntry(last);
    }
    StoreRecord(entry, record);
    if (last != nullptr) {
      ListAppend(last, entry);
    }
    last = entry;
  }
  return last == nullptr ? nullptr : FirstEntry(last);
}

// The place of `found` in `list` counted from 0; -1 for null, -2 for a node of another list.
inline int IndexIn(DirEntry* list, const DirEntry* found) {
  int index = 0;
  for (DirEntry* entry = list; entry != nullptr; entry = entry->Next(), ++index) {
    if (entry == found) {
      return index;
    }
  }
  return found == nullptr ? -1 : -2;
}

#endif  // TANDREL_RECONCILE_TEST_LISTS_H_
