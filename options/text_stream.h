// The input stream of an options file, with the meaning of a DOS text-mode stream on every
// platform: a carriage return followed by a line feed reads as one line feed, and a Ctrl-Z
// (0x1A) ends the file. The file is read whole when it is opened (options files are small),
// so tell and seek agree for any line ends and also work on a pipe, and the names read back
// are always the names that were measured.
#ifndef TANDREL_OPTIONS_TEXT_STREAM_H_
#define TANDREL_OPTIONS_TEXT_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>

class TextStream {
 public:
  // A stream over `text`, translated as a text-mode file is read.
  explicit TextStream(const std::string& text);

  // A stream over the file at `path`. When it cannot be read (missing, a directory, a read
  // error, too large), the stream has failure set.
  static TextStream FromFile(const char* path);

  bool Good() const { return !endOfFile_ && !failure_ && !bad_; }
  bool EndOfFile() const { return endOfFile_; }
  bool Failed() const { return failure_ || bad_; }

  // The next character, 0 to 255, or -1 at the end (setting end-of-file) or on a stream that
  // is not good (setting failure, reading nothing).
  std::int16_t Get();

  // The position of the next character to be read.
  std::int32_t Tell() const { return static_cast<std::int32_t>(position_); }

  // Resets end-of-file, failure and bad.
  void Clear();

  // Makes the character at `position` the next to be read.
  void Seek(std::int32_t position);

  // Copies up to `count` characters into `buffer` and returns how many; fewer than `count`
  // sets end-of-file and failure.
  std::size_t Read(char* buffer, std::size_t count);

 private:
  TextStream() = default;

  std::string text_;
  std::size_t position_ = 0;
  bool endOfFile_ = false;
  bool failure_ = false;
  bool bad_ = false;
};

#endif  // TANDREL_OPTIONS_TEXT_STREAM_H_
