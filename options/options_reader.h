// The options-file reader: synchronises every pair that an options file lists, in file
// order, as soon as both names of a pair have been read.
#ifndef TANDREL_OPTIONS_OPTIONS_READER_H_
#define TANDREL_OPTIONS_OPTIONS_READER_H_

#include "options/text_stream.h"

// What the reader does with each pair: the names stay the reader's and are released after
// the call returns.
using PairHandler = void (*)(const char* source, const char* destination);

// Opens the options file at `path` and hands its pairs to `handler` in file order. Reports a
// file that cannot be opened and a pair whose names cannot be read.
void ProcessOptionsFile(const char* path, PairHandler handler);

// Reads pairs from `stream` and hands each to `handler`, reporting a pair whose names cannot
// be read; the rest of the stream is then not read.
void ReadOptions(TextStream& stream, PairHandler handler);

#endif  // TANDREL_OPTIONS_OPTIONS_READER_H_
