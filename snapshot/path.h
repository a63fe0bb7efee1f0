// Path composition: a directory path, the separator unless it already ends in one, then a
// name. Composed paths hold at most kMaxPath characters; nothing is written past a buffer.
#ifndef TANDREL_SNAPSHOT_PATH_H_
#define TANDREL_SNAPSHOT_PATH_H_

#include <cstddef>

#include "platform/file_system.h"

// Appends the platform separator to the zero-terminated `path` unless it already ends in one
// (an empty path gets one). The buffer must have room for one more character.
void EnsureTrailingBackslash(char* path);

// A path buffer that grows by one name at a time and is cut back to an earlier length.
// Invariant: text[length] is the terminator and length <= kMaxPath.
struct PathBuffer {
  char text[kMaxPath + 1];
  std::size_t length;
};

// Fills `buffer` with `path`. Returns false, leaving it empty, when the path does not fit.
bool SetPath(PathBuffer* buffer, const char* path);

// Applies EnsureTrailingBackslash to the buffer (by the length it holds, without measuring it
// again) and appends `name`. Returns false, leaving the buffer as it was, when the result
// would not fit.
bool AppendName(PathBuffer* buffer, const char* name);

// Cuts the buffer back to `length` characters.
void TruncatePath(PathBuffer* buffer, std::size_t length);

// True when a directory at the path in `buffer` leaves room for its search pattern (a
// separator and "*.*"), so that its contents can be listed and named.
bool CanHoldEntries(const PathBuffer& buffer);

#endif  // TANDREL_SNAPSHOT_PATH_H_
