/*
 * Turns raw bytes into the characters of a text-mode read and serves them from a window, kept_,
 * whose first character has position keptStart_. Get and Read both ask Available whether position_
 * lies in that window, and Available calls Fill for further blocks until it does or the file gives
 * out. A stream built from a string has its whole text in the window and no handle, so Fill adds
 * nothing to it.
 */
#include "options/text_stream.h"

#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr char kCtrlZ = 0x1A;

// How much of a file one read asks for; a file whose first block of this size cannot be read
// cannot be opened.
constexpr std::size_t kBlockSize = 8192;

// Characters kept beyond kKeepBehind before the kept text is cut back, so that it is not cut
// at every block.
constexpr std::size_t kCutSlack = 4 * kBlockSize;

// Positions are 32-bit: a file is read no further than this.
constexpr std::size_t kMaxPosition = 0x7FFFFFFF;

}  // namespace

TextStream::TextStream(const std::string& text) {
  kept_.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == kCtrlZ) {
      break;
    }
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    }
    kept_.push_back(c);
  }
}

TextStream::TextStream(TextStream&& other) noexcept
    : kept_(std::move(other.kept_)),
      keptStart_(other.keptStart_),
      position_(other.position_),
      handle_(other.handle_),
      rawRead_(other.rawRead_),
      pendingReturn_(other.pendingReturn_),
      readError_(other.readError_),
      endOfFile_(other.endOfFile_),
      failure_(other.failure_),
      bad_(other.bad_) {
  other.handle_ = -1;
}

TextStream::~TextStream() {
  if (handle_ > 0) {
    platform::CloseFile(handle_);
  }
}

TextStream TextStream::FromFile(const char* path) {
  TextStream stream;
  stream.handle_ = platform::OpenFollowingLinks(path);
  if (stream.handle_ <= 0) {
    stream.handle_ = -1;
    stream.failure_ = true;
    return stream;
  }
  // A read may return fewer bytes than asked for, so raw bytes are counted until a first block is
  // complete or Fill has closed the file; an error among them then counts as a failed open.
  while (stream.handle_ > 0 && stream.rawRead_ < kBlockSize) {
    stream.Fill();
  }
  if (stream.readError_) {
    stream.failure_ = true;
  }
  return stream;
}

bool TextStream::Fill() {
  if (handle_ <= 0) {
    return false;
  }
  // Cut off what no seek may return to any more.
  std::size_t behind = position_ - keptStart_;
  if (behind > kKeepBehind + kCutSlack) {
    // Leaves exactly kKeepBehind characters before position_; raising keptStart_ by the same
    // amount keeps the position of every kept character unchanged.
    std::size_t cut = behind - kKeepBehind;
    kept_.erase(0, cut);
    keptStart_ += cut;
  }
  char block[kBlockSize];
  long got = platform::ReadFile(handle_, block, sizeof(block));
  bool ended = got <= 0;
  rawRead_ += got > 0 ? static_cast<std::size_t>(got) : 0;
  readError_ = got < 0;
  std::size_t before = kept_.size();
  try {
    for (long i = 0; i < got && !ended; ++i) {
      char c = block[i];
      // A carriage return is held until the byte after it is known, even across blocks. In CR CR
      // LF the second return releases the first and is held itself, then becomes the line feed: CR
      // LF is delivered.
      if (pendingReturn_) {
        pendingReturn_ = false;
        if (c == '\n') {
          kept_.push_back('\n');
          continue;
        }
        kept_.push_back('\r');
      }
      if (c == kCtrlZ) {
        ended = true;
      } else if (c == '\r') {
        pendingReturn_ = true;
      } else {
        kept_.push_back(c);
      }
    }
    if (ended && pendingReturn_) {
      pendingReturn_ = false;
      kept_.push_back('\r');
    }
  } catch (const std::bad_alloc&) {
    ended = true;
    readError_ = true;
  }
  if (keptStart_ + kept_.size() > kMaxPosition) {
    kept_.resize(kMaxPosition - keptStart_);
    ended = true;
    readError_ = true;
  }
  if (ended) {
    platform::CloseFile(handle_);
    handle_ = -1;
  }
  // A block holding just a carriage return adds nothing yet does not end the file, so true tells
  // Available to go on.
  return kept_.size() > before || !ended;
}

bool TextStream::Available() {
  while (position_ >= keptStart_ + kept_.size()) {
    if (!Fill() && position_ >= keptStart_ + kept_.size()) {
      return false;
    }
  }
  return true;
}

std::int16_t TextStream::Get() {
  if (!Good()) {
    failure_ = true;
    return -1;
  }
  if (!Available()) {
    endOfFile_ = true;
    // readError_ outlasts Clear, so a later Get at the end sets bad again.
    bad_ = readError_;
    return -1;
  }
  // The cast through unsigned char makes 0xFF read as 255, distinct from the -1 of the end.
  return static_cast<std::int16_t>(static_cast<unsigned char>(kept_[position_++ - keptStart_]));
}

void TextStream::Clear() {
  endOfFile_ = false;
  failure_ = false;
  bad_ = false;
}

void TextStream::Seek(std::int32_t position) {
  if (position < 0 || static_cast<std::size_t>(position) < keptStart_ ||
      static_cast<std::size_t>(position) > keptStart_ + kept_.size()) {
    failure_ = true;
    return;
  }
  position_ = static_cast<std::size_t>(position);
}

std::size_t TextStream::Read(char* buffer, std::size_t count) {
  std::size_t copied = 0;
  while (copied < count && Available()) {
    std::size_t offset = position_ - keptStart_;
    std::size_t available = kept_.size() - offset;
    std::size_t step = count - copied < available ? count - copied : available;
    std::memcpy(buffer + copied, kept_.data() + offset, step);
    copied += step;
    position_ += step;
  }
  if (copied < count) {
    endOfFile_ = true;
    failure_ = true;
    bad_ = readError_;
  }
  return copied;
}
