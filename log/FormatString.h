#pragma once
// printf-style formatting into new strings.

#include <cstdarg>
#include <string>

// Formats into a text of at most 4095 bytes (the size of the buffer the
// service's messages are formatted in), cut at a character boundary.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats without a size limit.
std::string FormatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// `text` cut so that it fits a buffer of `capacity` bytes including its
// terminating NUL, never in the middle of a UTF-8 character.
std::string FitCapacity(std::string text, size_t capacity);

// The local time now as "%Y-%m-%d %H:%M:%S".
std::string LocalTimeText();
