#pragma once
// Splitting a text at a separator into a list of pieces.

#include <string>
#include <string_view>
#include <vector>

// Splits `text` (in `textCodePage`) at every occurrence of `separator` (in
// `separatorCodePage`) and appends the pieces, in `textCodePage`, after what
// `pieces` already holds. The comparison is made on the decoded characters,
// so a separator never matches the trail byte of a double-byte character.
//
// Empty pieces are kept: "a,,b" gives "a", "", "b"; "a,b," gives "a", "b", "";
// "," gives "", "". The empty text gives no piece at all. An empty separator
// splits nothing: a non-empty text is appended whole.
void SplitText(std::string_view text, int textCodePage, std::string_view separator,
               int separatorCodePage, std::vector<std::string>& pieces);
