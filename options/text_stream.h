// The input stream of an options file, with the meaning of a DOS text-mode stream on every
// platform: a carriage return followed by a line feed reads as one line feed, and a Ctrl-Z
// (0x1A) ends the file. Positions count the characters delivered, so tell and seek agree for
// any line ends and also on a pipe. A file is read a block at a time as it is used, and only
// the characters from kKeepBehind before the position on are kept: the stream takes small
// memory whatever it is fed, and seeks back that far at most.
#ifndef TANDREL_OPTIONS_TEXT_STREAM_H_
#define TANDREL_OPTIONS_TEXT_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_system.h"

class TextStream {
 public:
  // How far back from the position of the next character a seek of a file stream can go:
  // a name of the longest path with a one-way marker, and the delimiter after it.
  static constexpr std::size_t kKeepBehind = kMaxPath + 2;

  // A stream over `text`, translated as a text-mode file is read; all of it can be sought.
  explicit TextStream(const std::string& text);

  // A stream over the file at `path`. When it cannot be opened or its first block cannot be
  // read (missing, a directory, a read error), the stream has failure set. A read error
  // later, or a file that goes on past the 32-bit positions, ends the stream there with
  // end-of-file and bad set.
  static TextStream FromFile(const char* path);

  TextStream(TextStream&& other) noexcept;
  TextStream(const TextStream&) = delete;
  TextStream& operator=(const TextStream&) = delete;
  TextStream& operator=(TextStream&&) = delete;
  ~TextStream();

  bool Good() const { return !endOfFile_ && !failure_ && !bad_; }
  bool EndOfFile() const { return endOfFile_; }
  bool Failed() const { return failure_ || bad_; }
  // True when the stream ended on a read error rather than at the end of the file.
  bool Bad() const { return bad_; }

  // The next character, 0 to 255, or -1 at the end (setting end-of-file, and bad after a
  // read error) or on a stream that is not good (setting failure, reading nothing).
  std::int16_t Get();

  // The position of the next character to be read.
  std::int32_t Tell() const { return static_cast<std::int32_t>(position_); }

  // Resets end-of-file, failure and bad.
  void Clear();

  // Makes the character at `position` the next to be read. Fails, leaving the position as it
  // was, for a position not yet read up to or no longer kept.
  void Seek(std::int32_t position);

  // Copies up to `count` characters into `buffer` and returns how many; fewer than `count`
  // sets end-of-file and failure.
  std::size_t Read(char* buffer, std::size_t count);

 private:
  TextStream() = default;

  // Reads the next block of the file into the kept text. Returns false when nothing more
  // can be had (the end, a Ctrl-Z, a read error, or the 32-bit limit).
  bool Fill();
  // Whether the character at `position_` is in the kept text, reading on as needed.
  bool Available();

  std::string kept_;           // the delivered characters from keptStart_ on
  std::size_t keptStart_ = 0;  // the position of kept_[0]
  std::size_t position_ = 0;
  int handle_ = -1;             // the file, while more of it can be read
  std::size_t rawRead_ = 0;     // bytes read from the file
  bool pendingReturn_ = false;  // a carriage return at the end of the last block
  bool readError_ = false;
  bool endOfFile_ = false;
  bool failure_ = false;
  bool bad_ = false;
};

#endif  // TANDREL_OPTIONS_TEXT_STREAM_H_
