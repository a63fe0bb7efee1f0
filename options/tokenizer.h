// The tokenizer of options files: names separated by runs of delimiter characters.
#ifndef TANDREL_OPTIONS_TOKENIZER_H_
#define TANDREL_OPTIONS_TOKENIZER_H_

#include <cstdint>

#include "options/text_stream.h"

// The delimiters of an options file: the equals sign, the line feed and the carriage return.
extern const char kOptionsDelimiters[];

// The longest name: the longest path the platform allows, with room for a one-way marker in
// front. A longer name is found as soon as it is that long, so no input is read on and on.
constexpr std::int16_t kMaxNameLength = static_cast<std::int16_t>(kMaxPath + 1);
static_assert(TextStream::kKeepBehind > static_cast<std::size_t>(kMaxNameLength),
              "the stream keeps a whole name and its delimiter to seek back over");

// True when `c` is -1 (the end of the file) or one of the characters of `delimiters`.
bool IsDelimiter(std::int16_t c, const char* delimiters);

// The length of the next name, with the stream cleared and positioned at its first
// character; or 0 when no name starts before the end of the file (the stream keeps its
// end-of-file state), or when the name is longer than kMaxNameLength or cut short by a read
// error (the stream is then cleared and at the name's first character, as for a name whose
// storage cannot be had).
std::int16_t MeasureToken(TextStream& stream, const char* delimiters);

// The next name as a new zero-terminated string of exactly its length plus one byte, owned
// by the caller (release with ReleaseMemory); null when there is none, when its storage cannot
// be allocated, or when it holds a zero byte (the stream is then at the name's first character).
char* ReadToken(TextStream& stream, const char* delimiters);

// After no first name was obtained: true when the stream simply ended, false when a name
// stands at the stream's position or the stream ended on a read error.
bool OnlyLineEndsRemain(TextStream& stream);

#endif  // TANDREL_OPTIONS_TOKENIZER_H_
