/*
 * Reads a comma-separated list of `column = value` assignments and writes it back out as SQL text
 * in which every text value has gone through a caller-supplied escaper. ParseSetList drives
 * SetListReader through each assignment in turn: skip blanks, read a name, require "=", read a
 * value, then repeat while a comma follows. The reader is a position over a borrowed string_view,
 * so the text must outlive it. BuildSetList never sees the received text, only the parsed values.
 */
#include "control/SetList.h"

#include <cctype>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Digits are not allowed to start a name, which is why "9COL=1" is refused.
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; }
bool IsNameChar(char c) { return IsNameStart(c) || IsDigit(c); }

// A cursor over the text with the few readers of the grammar.
class SetListReader {
 public:
  explicit SetListReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }

  void SkipSpace() {
    while (!AtEnd() && IsSpace(text_[pos_])) ++pos_;
  }

  bool Take(char c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool ReadName(std::string& name) {
    // An opening backquote makes the closing one mandatory. The name between them follows the same
    // character rules, so "`SORT NAME`" fails at the blank.
    const bool quoted = Take('`');
    const size_t start = pos_;
    if (AtEnd() || !IsNameStart(text_[pos_])) return false;
    while (!AtEnd() && IsNameChar(text_[pos_])) ++pos_;
    name.assign(text_.substr(start, pos_ - start));
    return !quoted || Take('`');
  }

  bool ReadValue(tagSetAssignment& assignment) {
    if (AtEnd()) return false;
    const char c = text_[pos_];
    if (c == '\'' || c == '"') {
      assignment.kind = tagSetAssignment::Kind::Text;
      return ReadQuoted(assignment.value);
    }
    if (IsNameStart(c)) {
      std::string word;
      // Checking the length first rejects "nullx" (5 characters) before the case-insensitive
      // comparison with NULL.
      if (!ReadName(word) || word.size() != 4) return false;
      for (char& w : word) w = static_cast<char>(std::toupper(static_cast<unsigned char>(w)));
      if (word != "NULL") return false;
      assignment.kind = tagSetAssignment::Kind::Null;
      assignment.value.clear();
      return true;
    }
    // Anything that is neither a quote nor a name start is tried as a number, so "(select ...)"
    // fails here because it has no digits.
    assignment.kind = tagSetAssignment::Kind::Number;
    return ReadNumber(assignment.value);
  }

 private:
  // A text between quotes, as the server reads it: the quote doubled stands
  // for itself, a backslash escapes the next character.
  bool ReadQuoted(std::string& value) {
    // Precondition: ReadValue has already seen a quote at pos_.
    const char quote = text_[pos_++];
    value.clear();
    while (!AtEnd()) {
      const char c = text_[pos_++];
      if (c == quote) {
        // A doubled quote stands for one quote. For "'it''s'", after "it" the second quote is
        // taken and one is appended.
        if (Take(quote)) {
          value += quote;
          continue;
        }
        return true;
      }
      if (c != '\\') {
        value += c;
        continue;
      }
      // A backslash as the last byte leaves the text unterminated.
      if (AtEnd()) return false;
      const char escaped = text_[pos_++];
      switch (escaped) {
        case '0': value += '\0'; break;
        case 'b': value += '\b'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'Z': value += '\x1a'; break;
        case '%':  // kept with its backslash, for LIKE patterns
        case '_':
          value += '\\';
          value += escaped;
          break;
        default: value += escaped; break;
      }
    }
    return false;  // no closing quote
  }

  bool ReadDigits(std::string& out) {
    const size_t start = pos_;
    while (!AtEnd() && IsDigit(text_[pos_])) ++pos_;
    out.append(text_.substr(start, pos_ - start));
    // The digits are appended even when there are none; the result tells whether at least one was
    // read.
    return pos_ > start;
  }

  bool ReadNumber(std::string& value) {
    value.clear();
    if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) value += text_[pos_++];
    bool digits = ReadDigits(value);
    if (Take('.')) {
      value += '.';
      // A digit on either side of the point is enough, so ".5" and "1." pass, but "." alone fails.
      digits = ReadDigits(value) || digits;
    }
    if (!digits) return false;
    if (!AtEnd() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      value += text_[pos_++];
      if (!AtEnd() && (text_[pos_] == '+' || text_[pos_] == '-')) value += text_[pos_++];
      // An exponent mark must be followed by digits, so "1e" is refused.
      if (!ReadDigits(value)) return false;
    }
    // "12abc" is not a number followed by something else.
    return AtEnd() || !IsNameChar(text_[pos_]);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

// The vector is cleared first, so any partial content left after a failure comes from this call
// only.
bool ParseSetList(std::string_view text, std::vector<tagSetAssignment>& assignments) {
  assignments.clear();
  SetListReader reader(text);
  // A name is required before any comma is checked. This means "", "," and a trailing comma all
  // fail.
  do {
    tagSetAssignment assignment;
    reader.SkipSpace();
    if (!reader.ReadName(assignment.column)) return false;
    reader.SkipSpace();
    if (!reader.Take('=')) return false;
    reader.SkipSpace();
    if (!reader.ReadValue(assignment)) return false;
    reader.SkipSpace();
    assignments.push_back(std::move(assignment));
  } while (reader.Take(','));
  // Leftover text after the last value, such as " 'b'" or ";drop", fails here.
  return reader.AtEnd();
}

std::string BuildSetList(const std::vector<tagSetAssignment>& assignments,
                         const std::function<std::string(std::string_view)>& quoteText) {
  std::string list;
  for (const tagSetAssignment& assignment : assignments) {
    if (!list.empty()) list += ',';
    // A parsed name holds only name characters, so the backquotes always enclose it whole.
    list += '`' + assignment.column + "`=";
    switch (assignment.kind) {
      case tagSetAssignment::Kind::Text:
        // Escaping is left entirely to quoteText; its result is placed between single quotes.
        list += '\'' + quoteText(assignment.value) + '\'';
        break;
      case tagSetAssignment::Kind::Number:
        // A number is written exactly as it was read, for example "-1.5e+3" or ".5".
        list += assignment.value;
        break;
      case tagSetAssignment::Kind::Null:
        list += "NULL";
        break;
    }
  }
  return list;
}
