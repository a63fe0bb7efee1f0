#include "platform/console.h"

#include <cstdio>

namespace {

bool problemReported = false;
bool outputFailed = false;
std::string* captured = nullptr;

// Where a line is gathered before it is written; a longer line goes out in several writes.
constexpr std::size_t kLineBufferSize = 1024;
// The longest form of one byte: a backslash and three octal digits.
constexpr std::size_t kLongestByte = 4;

// Control bytes could end a line or move the cursor, so a name could forge a line of its own.
bool IsControl(unsigned char c) { return (c >= 0x01 && c <= 0x1F) || c == 0x7F; }

class LineWriter {
 public:
  void Add(const char* piece) {
    for (const auto* byte = reinterpret_cast<const unsigned char*>(piece); *byte != 0; ++byte) {
      if (used_ + kLongestByte > kLineBufferSize) {
        Emit();
      }
      if (IsControl(*byte)) {
        buffer_[used_++] = '\\';
        buffer_[used_++] = static_cast<char>('0' + (*byte >> 6));
        buffer_[used_++] = static_cast<char>('0' + ((*byte >> 3) & 7));
        buffer_[used_++] = static_cast<char>('0' + (*byte & 7));
      } else {
        buffer_[used_++] = static_cast<char>(*byte);
      }
    }
  }

  // Ends the line and hands it on with a flush. The last byte added may have filled the
  // buffer, so the line end may need a write of its own.
  void Finish() {
    if (used_ == kLineBufferSize) {
      Emit();
    }
    buffer_[used_++] = '\n';
    Emit();
    if (captured == nullptr && !outputFailed &&
        (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
      outputFailed = true;
    }
  }

 private:
  // A stream that is line buffered (on a terminal, or under a `stdbuf -oL` inherited from
  // whoever started the program) writes at the line end within fwrite and, when that write fails, still
  // reports the whole line as taken, and the flush after finds nothing left to write: only
  // the stream's error flag shows the loss.
  void Emit() {
    if (captured != nullptr) {
      captured->append(buffer_, used_);
    } else if (!outputFailed &&
               (std::fwrite(buffer_, 1, used_, stdout) != used_ || std::ferror(stdout) != 0)) {
      outputFailed = true;
    }
    used_ = 0;
  }

  char buffer_[kLineBufferSize];
  std::size_t used_ = 0;
};

void WritePieces(std::initializer_list<const char*> pieces) {
  LineWriter line;
  for (const char* piece : pieces) {
    line.Add(piece);
  }
  line.Finish();
}

}  // namespace

void PrintLine(std::initializer_list<const char*> pieces) { WritePieces(pieces); }

void PrintProblem(std::initializer_list<const char*> pieces) {
  problemReported = true;
  WritePieces(pieces);
}

// Output that cannot be written (a full disk behind a redirection, a reader that has gone)
// fails the run too. Once a write has failed nothing more is written: what follows a line
// cut short would be read as part of it.
bool ProblemReported() { return problemReported || outputFailed; }

void CaptureConsole(std::string* capture) {
  captured = capture;
  problemReported = false;
  outputFailed = false;
}
