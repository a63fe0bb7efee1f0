// The tokenizer of options files: names separated by runs of delimiter characters.
#ifndef TANDREL_OPTIONS_TOKENIZER_H_
#define TANDREL_OPTIONS_TOKENIZER_H_

#include <cstdint>

#include "options/text_stream.h"

// The delimiters of an options file: the equals sign, the line feed and the carriage return.
extern const char kOptionsDelimiters[];

// The longest name a 16-bit signed count can measure.
constexpr std::int16_t kMaxNameLength = 32767;

// True when `c` is -1 (the end of the file) or one of the characters of `delimiters`.
bool IsDelimiter(std::int16_t c, const char* delimiters);

// The length of the next name, with the stream cleared and positioned at its first
// character; or 0 when no name starts before the end of the file (the stream keeps its
// end-of-file state), or when the name is longer than kMaxNameLength (the stream is then
// cleared and at the name's first character, as for a name whose storage cannot be had).
std::int16_t MeasureToken(TextStream& stream, const char* delimiters);

// The next name as a new zero-terminated string of exactly its length plus one byte, owned
// by the caller (release with ReleaseMemory); null when there is none, when its storage cannot
// be allocated, or when it holds a zero byte (the stream is then at the name's first character).
char* ReadToken(TextStream& stream, const char* delimiters);

// After no first name was obtained: true when the stream simply ended, false when a name
// stands at the stream's position.
bool OnlyLineEndsRemain(TextStream& stream);

#endif  // TANDREL_OPTIONS_TOKENIZER_H_
