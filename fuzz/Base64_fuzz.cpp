// Base64Decode of any text, with any capacity, and the round trip of any
// bytes through Base64Encode.

#include <cstring>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "util/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text = InputText(data, size);

  // Any text decodes; a buffer of the reported size then takes all of it.
  size_t capacity = size > 0 ? data[0] % 8 : 0;
  std::vector<unsigned char> small(capacity);
  const bool fitted = Base64Decode(text.data(), text.size(), small.data(), capacity);
  std::vector<unsigned char> whole(capacity);
  size_t wholeCapacity = whole.size();
  FuzzCheck(Base64Decode(text.data(), text.size(), whole.data(), wholeCapacity), "the reported size is enough");
  FuzzCheck(wholeCapacity == capacity, "the decoded length does not depend on the buffer");
  if (fitted && capacity > 0) {
    FuzzCheck(std::memcmp(small.data(), whole.data(), capacity) == 0, "decoding is the same in any buffer");
  }
  FuzzCheck(capacity <= size * 3 / 4 + 1, "no more bytes than the text can carry");

  // Bytes survive the round trip.
  const std::string encoded = Base64Encode(data, size);
  std::vector<unsigned char> back(size + 1);
  size_t backCapacity = back.size();
  FuzzCheck(Base64Decode(encoded.data(), encoded.size(), back.data(), backCapacity), "an encoding decodes");
  FuzzCheck(backCapacity == size && (size == 0 || std::memcmp(back.data(), data, size) == 0),
            "an encoding decodes to the bytes");
  return 0;
}
