// The token decoder on any text, and the round trip of any text through the
// encoder. Byte 0 chooses the key and the clock.

#include "fuzz/FuzzSupport.h"
#include "util/TokenCipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view key = (data[0] & 1) != 0 ? std::string_view("bug-report key") : std::string_view();
  tagTokenClock clock;
  clock.tickCount = data[0] * 2654435761u;
  clock.now = 1700000000 + data[0];
  const std::string_view text = InputText(data + 1, size - 1);

  TokenCipher(text, 0, key, 0, clock);  // any text: a text or the empty string

  // A text without NUL comes back from its token, with or without expiry.
  if (text.find('\0') != std::string_view::npos) return 0;
  const std::string token = TokenCipher(text, 1, key, (data[0] & 2) != 0 ? 60 : 0, clock);
  FuzzCheck(TokenCipher(token, 0, key, 0, clock) == text, "a token opens to its text");
  return 0;
}
