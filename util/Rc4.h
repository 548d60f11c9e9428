#pragma once
// The RC4 key stream, for the token cipher's compatibility with its peers.
// RC4 is not a sound cipher for new designs; it is kept only because the
// tokens exchanged with the web server are made with it.

#include <cstddef>
#include <string_view>

// Combines `length` bytes at `data` in place with the RC4 key stream of
// `key` (a fresh stream for every call), so applying it twice restores the
// data. False, with the data unchanged, when the key is empty or longer than
// 256 bytes, which RC4 does not define.
bool Rc4Apply(std::string_view key, unsigned char* data, size_t length);
