// The one conversion between the UTF-8 names inside the program and the UTF-16 names of
// Windows, shared by the services and the nesting check. A name that holds a lone surrogate
// (which Windows allows) becomes the three-byte form of that code unit and converts back to the
// same unit, so every name Windows can hold survives the round trip.
#ifndef TANDREL_PLATFORM_UTF8_WINDOWS_H_
#define TANDREL_PLATFORM_UTF8_WINDOWS_H_

#include <cstddef>
#include <string>

namespace platform {

// Appends the UTF-8 form of the UTF-16 text to `text`. A lone surrogate is written as the
// three bytes its code point would take. May throw std::bad_alloc.
void AppendUtf8(const wchar_t* wide, std::size_t length, std::string* text);

// The UTF-16 form of the zero-terminated UTF-8 `text`, in `wide`. Returns false for bytes
// that are not UTF-8 (an overlong form, a code point past U+10FFFF, a cut-off sequence).
// The three-byte form of a surrogate is taken as that code unit. May throw std::bad_alloc.
bool WideFromUtf8(const char* text, std::wstring* wide);

}  // namespace platform

#endif  // TANDREL_PLATFORM_UTF8_WINDOWS_H_
