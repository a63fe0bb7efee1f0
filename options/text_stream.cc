#include "options/text_stream.h"

#include <cstring>
#include <new>

#include "platform/file_system.h"

namespace {

constexpr char kCtrlZ = 0x1A;

// Larger files are not taken as options files: positions are 32-bit.
constexpr std::size_t kMaxOptionsFileSize = 0x7FFFFFFF;

// The text as a DOS text-mode read delivers it.
std::string Translate(const std::string& raw) {
  std::string text;
  text.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == kCtrlZ) {
      break;
    }
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') {
      continue;
    }
    text.push_back(c);
  }
  return text;
}

}  // namespace

TextStream::TextStream(const std::string& text) : text_(Translate(text)) {}

TextStream TextStream::FromFile(const char* path) {
  TextStream stream;
  int handle = platform::OpenFollowingLinks(path);
  if (handle <= 0) {
    stream.failure_ = true;
    return stream;
  }
  try {
    std::string raw;
    char block[8192];
    for (;;) {
      long got = platform::ReadFile(handle, block, sizeof(block));
      if (got < 0 || raw.size() + static_cast<std::size_t>(got) > kMaxOptionsFileSize) {
        stream.failure_ = true;
        break;
      }
      if (got == 0) {
        break;
      }
      raw.append(block, static_cast<std::size_t>(got));
    }
    if (!stream.failure_) {
      stream.text_ = Translate(raw);
    }
  } catch (const std::bad_alloc&) {
    stream.failure_ = true;
  }
  platform::CloseFile(handle);
  return stream;
}

std::int16_t TextStream::Get() {
  if (!Good()) {
    failure_ = true;
    return -1;
  }
  if (position_ >= text_.size()) {
    endOfFile_ = true;
    return -1;
  }
  return static_cast<std::int16_t>(static_cast<unsigned char>(text_[position_++]));
}

void TextStream::Clear() {
  endOfFile_ = false;
  failure_ = false;
  bad_ = false;
}

void TextStream::Seek(std::int32_t position) {
  if (position < 0 || static_cast<std::size_t>(position) > text_.size()) {
    failure_ = true;
    return;
  }
  position_ = static_cast<std::size_t>(position);
}

std::size_t TextStream::Read(char* buffer, std::size_t count) {
  std::size_t available = position_ < text_.size() ? text_.size() - position_ : 0;
  std::size_t copied = count < available ? count : available;
  std::memcpy(buffer, text_.data() + position_, copied);
  position_ += copied;
  if (copied < count) {
    endOfFile_ = true;
    failure_ = true;
  }
  return copied;
}
