#pragma once
// Tables for a terminal: each column as wide as its widest cell (Chinese,
// Japanese and Korean characters count two columns), two blanks between
// columns, no blanks at the ends of lines.

#include <string>
#include <vector>

// One line per row, each ending in "\n". Cells should be one line of valid
// UTF-8 (see TableCell).
std::string FormatTextTable(const std::vector<std::vector<std::string>>& rows);

// `text` made fit for a cell: cut to `maxBytes` without splitting a
// character, bytes that are not UTF-8 replaced, control characters blanked.
std::string TableCell(const std::string& text, std::size_t maxBytes = 200);
