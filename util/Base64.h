#pragma once
// Base64 (RFC 4648 standard alphabet) in the line-broken form of the token
// cipher: CR LF after every 76 characters of complete groups.

#include <cstddef>
#include <string>

// Encodes `length` bytes at `data`. Every complete 3-byte group gives four
// characters, and CR LF follows every 19th complete group (also the last one
// when their number is a multiple of 19). One or two remaining bytes give a
// last group padded with "=", never preceded by a line break. So 57 bytes
// give 76 characters and CR LF; 58 bytes give those and one padded group.
std::string Base64Encode(const void* data, size_t length);

// Decodes `textLength` characters of `text`, stopping early at a NUL. Every
// character outside the alphabet ("=", CR, LF, blanks, ...) is skipped, so
// line breaks and missing padding do not matter. A last group of three or two
// characters gives two or one byte; a lone last character gives nothing.
//
// `capacity` is the size of `out` on entry and the decoded length on return.
// False when the decoded bytes do not fit; `out` is then left untouched and
// `capacity` still reports the full decoded length.
bool Base64Decode(const char* text, size_t textLength, unsigned char* out, size_t& capacity);
