/*
 * Checks GetCommandProgram on plain, padded, quoted, unclosed, empty and blank command lines.
 */
#include "app/CommandProgram.h"

#include <gtest/gtest.h>

TEST(GetCommandProgram, TakesTheProgramPartOfACommandLine) {
  struct Case {
    const char* command;
    bool ok;
    const char* program;
  } cases[] = {
      {"/usr/bin/php", true, "/usr/bin/php"},
      {"  /usr/bin/php -c php.ini  ", true, "/usr/bin/php"},
      {"\"/opt/Program Files/php/php\" -c php.ini", true, "/opt/Program Files/php/php"},
      {"  \"/usr/bin/php\" -n  ", true, "/usr/bin/php"},
      {"\"/opt/php/php -n", false, ""},  // the quote is never closed
      {"\"\" -n", false, ""},            // the quotes hold nothing
      {"\"", false, ""},
      {"   ", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    // The seed is never compared: `program` is checked only when the call succeeds, since a false
    // result promises nothing about it.
    std::string program = "unchanged";
    EXPECT_EQ(GetCommandProgram(c.command, program), c.ok) << c.command;
    if (c.ok) {
      EXPECT_EQ(program, c.program) << c.command;
    }
  }
}
