#include "options/tokenizer.h"

#include <cstring>

#include "platform/file_system.h"

const char kOptionsDelimiters[] = "=\n\r";

bool IsDelimiter(std::int16_t c, const char* delimiters) {
  if (c == -1) {
    return true;
  }
  for (const char* d = delimiters; *d != '\0'; ++d) {
    if (c == static_cast<unsigned char>(*d)) {
      return true;
    }
  }
  return false;
}

std::int16_t MeasureToken(TextStream& stream, const char* delimiters) {
  std::int16_t c = stream.Get();
  while (IsDelimiter(c, delimiters) && !stream.EndOfFile() && c != -1) {
    c = stream.Get();
  }
  if (stream.EndOfFile() || c < 0) {
    return 0;
  }
  std::int32_t start = stream.Tell() - 1;
  if (start < 0) {
    start = 0;
  }
  std::int16_t count = 0;
  bool tooLong = false;
  while (!IsDelimiter(c, delimiters) && !stream.EndOfFile()) {
    if (count == kMaxNameLength) {
      tooLong = true;
      break;
    }
    ++count;
    c = stream.Get();
  }
  // A name that a read error cut short may name another directory: it is no name.
  bool cutShort = stream.Bad();
  stream.Clear();
  stream.Seek(start);
  return tooLong || cutShort ? 0 : count;
}

char* ReadToken(TextStream& stream, const char* delimiters) {
  std::int16_t length = MeasureToken(stream, delimiters);
  if (length == 0) {
    return nullptr;
  }
  auto* name = static_cast<char*>(platform::AllocateMemory(static_cast<std::size_t>(length) + 1));
  if (name == nullptr) {
    return nullptr;
  }
  // The copy never runs past the storage, and the terminator follows what was copied.
  std::int32_t start = stream.Tell();
  std::size_t copied = stream.Read(name, static_cast<std::size_t>(length));
  name[copied] = '\0';
  // A zero byte would cut the name short into another path (an empty one is the root), so a
  // name holding one is refused as if its storage could not be had.
  if (std::strlen(name) != copied) {
    platform::ReleaseMemory(name);
    stream.Seek(start);
    return nullptr;
  }
  return name;
}

bool OnlyLineEndsRemain(TextStream& stream) {
  while (stream.Good()) {
    std::int16_t c = stream.Get();
    if (c != '\r' && c != '\n') {
      return false;
    }
  }
  return !stream.Bad();
}
