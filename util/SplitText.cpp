/*
 * Decodes the text and the separator to UTF-16, searches there, and encodes each piece back into
 * textCodePage. Bytes that were invalid in textCodePage therefore come back changed.
 */
#include "util/SplitText.h"

#include "util/TextConvert.h"

void SplitText(std::string_view text, int textCodePage, std::string_view separator,
               int separatorCodePage, std::vector<std::string>& pieces) {
  const std::u16string wideText = ToWide(text, textCodePage);
  // An unknown text code page also decodes to nothing, so it gives no piece.
  if (wideText.empty()) return;
  const std::u16string wideSeparator = ToWide(separator, separatorCodePage);
  if (wideSeparator.empty()) {
    // Searching for nothing would match at every position without advancing.
    pieces.push_back(FromWide(wideText, textCodePage));
    return;
  }

  std::u16string_view rest = wideText;
  for (;;) {
    const size_t found = rest.find(wideSeparator);
    if (found == std::u16string_view::npos) {
      pieces.push_back(FromWide(rest, textCodePage));
      return;
    }
    pieces.push_back(FromWide(rest.substr(0, found), textCodePage));
    rest.remove_prefix(found + wideSeparator.size());
    // A trailing separator ends with the same empty piece that the next search would have added.
    if (rest.empty()) {
      pieces.emplace_back();
      return;
    }
  }
}
