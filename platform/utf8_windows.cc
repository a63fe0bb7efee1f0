// The conversion between UTF-8 and UTF-16 names on Windows (utf8_windows.h).
#include "platform/utf8_windows.h"

#include <cstdint>

namespace platform {

// Appends the UTF-8 form of the UTF-16 text to `text`. A lone surrogate is written as the
// three bytes its code point would take. May throw std::bad_alloc.
void AppendUtf8(const wchar_t* wide, std::size_t length, std::string* text) {
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t unit = static_cast<std::uint16_t>(wide[i]);
    std::uint32_t point = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length) {
      std::uint32_t next = static_cast<std::uint16_t>(wide[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        point = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    if (point < 0x80) {
      text->push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      text->push_back(static_cast<char>(0xC0 | (point >> 6)));
      text->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      text->push_back(static_cast<char>(0xE0 | (point >> 12)));
      text->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      text->push_back(static_cast<char>(0xF0 | (point >> 18)));
      text->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      text->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }
}

// The UTF-16 form of the zero-terminated UTF-8 `text`, in `wide`. Returns false for bytes
// that are not UTF-8 (an overlong form, a code point past U+10FFFF, a cut-off sequence).
// The three-byte form of a surrogate is taken as that code unit. May throw std::bad_alloc.
bool WideFromUtf8(const char* text, std::wstring* wide) {
  wide->clear();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  while (*bytes != 0) {
    std::uint32_t lead = *bytes++;
    int following = 0;
    std::uint32_t point = 0;
    std::uint32_t smallest = 0;
    if (lead < 0x80) {
      point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      point = lead & 0x1F;
      following = 1;
      smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      point = lead & 0x0F;
      following = 2;
      smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      point = lead & 0x07;
      following = 3;
      smallest = 0x10000;
    } else {
      return false;
    }
    for (int i = 0; i < following; ++i) {
      if ((*bytes & 0xC0) != 0x80) {
        return false;
      }
      point = (point << 6) | (*bytes++ & 0x3F);
    }
    if (point < smallest || point > 0x10FFFF) {
      return false;
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      wide->push_back(static_cast<wchar_t>(0xD800 + (point >> 10)));
      wide->push_back(static_cast<wchar_t>(0xDC00 + (point & 0x3FF)));
    } else {
      wide->push_back(static_cast<wchar_t>(point));
    }
  }
  return true;
}

}  // namespace platform
