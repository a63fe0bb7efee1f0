/*
 * Reads names two at a time from a text stream and calls the handler for each pair before reading
 * the next, so pairs ahead of an error have already been handled.
 */
#include "options/options_reader.h"

#include "options/tokenizer.h"
#include "platform/console.h"
#include "platform/file_system.h"

void ReadOptions(TextStream& stream, PairHandler handler) {
  while (stream.Good()) {
    char* source = ReadToken(stream, kOptionsDelimiters);
    if (source == nullptr) {
      // A null name is also the normal end, for example when empty lines follow the last pair.
      if (!OnlyLineEndsRemain(stream)) {
        PrintLine({});
        PrintProblem({"Error in options file:"});
        PrintProblem({" Could not retrieve primary filename."});
      }
      return;
    }
    char* destination = ReadToken(stream, kOptionsDelimiters);
    if (destination == nullptr) {
      PrintLine({});
      PrintProblem({"Error in options file:"});
      PrintProblem({" Could not retrieve secondary filename."});
      // The first name is already held, so it is released on this path too.
      platform::ReleaseMemory(source);
      return;
    }
    handler(source, destination);
    platform::ReleaseMemory(source);
    platform::ReleaseMemory(destination);
  }
}

void ProcessOptionsFile(const char* path, PairHandler handler) {
  TextStream stream = TextStream::FromFile(path);
  if (stream.Failed()) {
    PrintProblem({"Could not open specified option file ", path, "."});
    return;
  }
  ReadOptions(stream, handler);
}
