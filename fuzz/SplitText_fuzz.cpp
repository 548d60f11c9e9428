// SplitText in both code pages of the database, at both separators of the
// control commands. Byte 0 chooses the code page and the separator.

#include "fuzz/FuzzSupport.h"
#include "util/SplitText.h"
#include "util/TextConvert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int codePage = (data[0] & 1) != 0 ? CP_UTF8 : CP_GBK;
  const std::string_view separator = (data[0] & 2) != 0 ? "@^@" : ",";
  const std::string_view text = InputText(data + 1, size - 1);
  std::vector<std::string> pieces{"kept"};
  SplitText(text, codePage, separator, CP_GBK, pieces);
  FuzzCheck(!pieces.empty() && pieces.front() == "kept", "pieces are appended after what the list held");
  FuzzCheck(text.empty() == (pieces.size() == 1), "only the empty text gives no piece");

  // ASCII text splits byte for byte: the pieces joined again are the text.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80 && c != '\0';
  if (ascii && !text.empty()) {
    std::string joined;
    for (size_t i = 1; i < pieces.size(); ++i) {
      if (i > 1) joined += separator;
      joined += pieces[i];
    }
    FuzzCheck(joined == text, "ASCII pieces join to the text");
  }
  return 0;
}
