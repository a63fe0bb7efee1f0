/*
 * Builds paths in place, carrying the length along so that a long path is not measured again for
 * each name. The functions that can refuse compare the full resulting length with kMaxPath before
 * they write the new text.
 */
#include "snapshot/path.h"

#include <cstring>

namespace {

// The length test comes first so that an empty path never reads text[-1]; it counts as lacking a
// separator.
bool EndsInSeparator(const char* text, std::size_t length) {
  return length > 0 && text[length - 1] == kPathSeparator;
}

// EnsureTrailingBackslash for a path whose length is known. Returns the new length.
std::size_t EnsureTrailingSeparator(char* path, std::size_t length) {
  if (EndsInSeparator(path, length)) {
    return length;
  }
  path[length] = kPathSeparator;
  path[length + 1] = '\0';
  return length + 1;
}

}  // namespace

void EnsureTrailingBackslash(char* path) { EnsureTrailingSeparator(path, std::strlen(path)); }

bool SetPath(PathBuffer* buffer, const char* path) {
  std::size_t length = std::strlen(path);
  if (length > kMaxPath) {
    buffer->text[0] = '\0';
    buffer->length = 0;
    return false;
  }
  std::memcpy(buffer->text, path, length + 1);
  buffer->length = length;
  return true;
}

bool AppendName(PathBuffer* buffer, const char* name) {
  std::size_t separator = EndsInSeparator(buffer->text, buffer->length) ? 0 : 1;
  std::size_t nameLength = std::strlen(name);
  // Tested before the separator is written, so a refusal changes nothing. A directory of kMaxPath
  // - 11 characters plus separator and a 10-character name just fits; the terminator has its own
  // byte.
  if (buffer->length + separator + nameLength > kMaxPath) {
    return false;
  }
  buffer->length = EnsureTrailingSeparator(buffer->text, buffer->length);
  std::memcpy(buffer->text + buffer->length, name, nameLength + 1);
  buffer->length += nameLength;
  return true;
}

void TruncatePath(PathBuffer* buffer, std::size_t length) {
  buffer->length = length;
  buffer->text[length] = '\0';
}

bool CanHoldEntries(const PathBuffer& buffer) {
  std::size_t separator = EndsInSeparator(buffer.text, buffer.length) ? 0 : 1;
  return buffer.length + separator + sizeof(kSearchPattern) - 1 <= kMaxPath;
}
