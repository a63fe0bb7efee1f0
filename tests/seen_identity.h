// The identity that a search reports for a file, as the scanner would have seen it: shared by
// the tests of the real services that begin a replacement with what the scan saw.
#ifndef TANDREL_TESTS_SEEN_IDENTITY_H_
#define TANDREL_TESTS_SEEN_IDENTITY_H_

#include <cstring>
#include <string>

#include "platform/file_system.h"

// The identity that a search of `directory` reports for `name`; 0 where it is not found.
inline FileIdentity SeenIdentity(const std::string& directory, const char* name) {
  FindRecord record;
  if (platform::FindFirst((directory + "/*.*").c_str(), &record, kFindAllEntries) != 0) {
    return 0;
  }
  do {
    if (std::strcmp(record.name, name) == 0) {
      FileIdentity identity = RecordIdentity(record);
      platform::FindClose(&record);
      return identity;
    }
  } while (platform::FindNext(&record) == 0);
  return 0;
}

#endif  // TANDREL_TESTS_SEEN_IDENTITY_H_
