/*
 * Runs RC4 over a buffer in place. Key scheduling first shuffles a 256-entry state by the key,
 * then each data byte is XORed with the next key-stream byte.
 */
#include "util/Rc4.h"

#include <array>
#include <cstdint>
#include <numeric>
#include <utility>

bool Rc4Apply(std::string_view key, unsigned char* data, size_t length) {
  if (key.empty() || key.size() > 256 || (data == nullptr && length != 0)) return false;

  std::array<uint8_t, 256> state;
  std::iota(state.begin(), state.end(), uint8_t{0});
  uint8_t j = 0;
  for (size_t i = 0; i < state.size(); ++i) {
    // uint8_t arithmetic wraps j modulo 256, and a key shorter than 256 bytes is repeated.
    j = static_cast<uint8_t>(j + state[i] + static_cast<uint8_t>(key[i % key.size()]));
    std::swap(state[i], state[j]);
  }

  uint8_t a = 0;
  j = 0;
  for (size_t n = 0; n < length; ++n) {
    a = static_cast<uint8_t>(a + 1);
    j = static_cast<uint8_t>(j + state[a]);
    std::swap(state[a], state[j]);
    data[n] ^= state[static_cast<uint8_t>(state[a] + state[j])];
  }
  return true;
}
