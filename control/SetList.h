#pragma once
// The set list of "FILE_SORT_UPD": the web application sends the column
// assignments of one update as SQL text. It is never put into a statement as
// received. It is read as a list of assignments
//
//   column = value [, column = value]...
//
// where a column is a name of letters, digits, "_" and "$" not beginning
// with a digit (optionally in backquotes), and a value is one of
//   - a quoted text: '...' or "...", the quote doubled or backslash-escaped
//     inside, read with the server's backslash escapes;
//   - a number: an optional sign, digits with an optional fraction, an
//     optional exponent;
//   - NULL, in any case.
// Blanks, tabs and line ends may stand around every part. Anything else (an
// expression, a sub-query, a comment, a second statement, a condition) makes
// the list invalid. The list is then rebuilt with every text escaped by the
// connection, so a received byte can never change what the statement does.
//
// The text must be in an encoding in which ASCII bytes only stand for
// themselves (UTF-8): the caller converts a GBK text first, since a GBK
// character's second byte may be a backslash.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct tagSetAssignment {
  enum class Kind { Text, Number, Null };
  std::string column;  // the name without backquotes
  Kind kind = Kind::Null;
  std::string value;   // Text: the decoded text; Number: as written; Null: empty
};

// Reads `text` into `assignments` (replacing their content). False when it
// is not a valid list; `assignments` is then unspecified.
bool ParseSetList(std::string_view text, std::vector<tagSetAssignment>& assignments);

// The list as SQL: "`COLUMN`='<quoteText(value)>',`COLUMN`=12,`COLUMN`=NULL".
// `quoteText` returns a text escaped for use between single quotes.
std::string BuildSetList(const std::vector<tagSetAssignment>& assignments,
                         const std::function<std::string(std::string_view)>& quoteText);
