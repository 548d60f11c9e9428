/*
 * Encodes bytes into Base64 with CR LF after every 19 complete groups and decodes text that may
 * hold line breaks, padding or other characters. Decoding runs DecodeBytes twice: a first pass
 * with an empty callback counts the output, and only when that fits does a second pass write it,
 * so a short buffer is never touched.
 */
#include "util/Base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupsPerLine = 19;
constexpr int8_t kNotInAlphabet = -1;

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> table{};
  // Every byte outside the 64 alphabet characters, "=" included, maps to -1 and is skipped.
  for (auto& entry : table) entry = kNotInAlphabet;
  for (int value = 0; value < 64; ++value) {
    table[static_cast<unsigned char>(kAlphabet[value])] = static_cast<int8_t>(value);
  }
  return table;
}

constexpr std::array<int8_t, 256> kDecodeTable = MakeDecodeTable();

// Walks the alphabet characters of the text (up to its end or a NUL) and
// hands every decoded byte to `emit`; returns the number of bytes.
template <typename Emit>
size_t DecodeBytes(const char* text, size_t textLength, Emit emit) {
  size_t count = 0;
  uint32_t bits = 0;
  int pending = 0;  // alphabet characters gathered in the current group
  for (size_t i = 0; i < textLength && text[i] != '\0'; ++i) {
    const int8_t value = kDecodeTable[static_cast<unsigned char>(text[i])];
    if (value == kNotInAlphabet) continue;
    // At most four 6-bit values gather before the reset, so bits never holds more than 24 bits.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++pending == 4) {
      emit(count++, static_cast<unsigned char>(bits >> 16));
      emit(count++, static_cast<unsigned char>(bits >> 8));
      emit(count++, static_cast<unsigned char>(bits));
      bits = 0;
      pending = 0;
    }
  }
  // Three leftover characters hold 18 bits: "Zm8" gives 104892, whose bits >> 10 is 102 ("f") and
  // bits >> 2 truncates to 111 ("o"); the low two bits are dropped. Two characters hold 12 bits,
  // one byte.
  if (pending == 3) {
    emit(count++, static_cast<unsigned char>(bits >> 10));
    emit(count++, static_cast<unsigned char>(bits >> 2));
  } else if (pending == 2) {
    emit(count++, static_cast<unsigned char>(bits >> 4));
  }
  return count;
}

}  // namespace

std::string Base64Encode(const void* data, size_t length) {
  std::string text;
  if (data == nullptr || length == 0) return text;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const size_t groups = length / 3;
  // Room for every full group, one padded group and a CR LF per 19 groups.
  text.reserve((groups + 1) * 4 + (groups / kGroupsPerLine) * 2);

  for (size_t group = 0; group < groups; ++group) {
    const unsigned char* in = bytes + group * 3;
    const uint32_t bits = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    text.push_back(kAlphabet[(bits >> 18) & 0x3F]);
    text.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    text.push_back(kAlphabet[(bits >> 6) & 0x3F]);
    text.push_back(kAlphabet[bits & 0x3F]);
    if ((group + 1) % kGroupsPerLine == 0) text.append("\r\n");
  }

  const size_t remaining = length - groups * 3;
  if (remaining > 0) {
    const unsigned char* in = bytes + groups * 3;
    // One leftover byte gives two characters and "=="; two give three and "=". For "f" (0x66),
    // bits is 0x660000, indices 25 and 32, text "Zg==".
    const uint32_t bits = (uint32_t{in[0]} << 16) | (remaining == 2 ? uint32_t{in[1]} << 8 : 0);
    text.push_back(kAlphabet[(bits >> 18) & 0x3F]);
    text.push_back(kAlphabet[(bits >> 12) & 0x3F]);
    text.push_back(remaining == 2 ? kAlphabet[(bits >> 6) & 0x3F] : '=');
    text.push_back('=');
  }
  return text;
}

bool Base64Decode(const char* text, size_t textLength, unsigned char* out, size_t& capacity) {
  if (text == nullptr) textLength = 0;
  const size_t needed = DecodeBytes(text, textLength, [](size_t, unsigned char) {});
  // A null `out` is accepted only when nothing decodes.
  const bool fits = needed <= capacity && (out != nullptr || needed == 0);
  capacity = needed;
  if (!fits) return false;
  DecodeBytes(text, textLength, [out](size_t index, unsigned char byte) { out[index] = byte; });
  return true;
}
