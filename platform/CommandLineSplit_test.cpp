#include "platform/CommandLineSplit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
  const char* commandLine;
  std::vector<std::string> arguments;
};

TEST(CommandLineSplitTest, FollowsTheWindowsArgumentRules) {
  const SplitCase cases[] = {
      {"", {}},
      {" \t ", {}},
      {"prog", {"prog"}},
      {"  prog  a\tb  ", {"prog", "a", "b"}},
      // Quotes group and disappear, also in the middle of an argument.
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog x\"y z\"w", {"prog", "xy zw"}},
      {"prog \"\" end", {"prog", "", "end"}},
      {"prog \"unclosed arg", {"prog", "unclosed arg"}},
      // Two quotes inside a quoted part give one literal quote.
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},
      // Backslashes are literal unless a quote follows.
      {"prog C:\\dir\\file a\\\\b", {"prog", "C:\\dir\\file", "a\\\\b"}},
      {"prog a\\\"b", {"prog", "a\"b"}},
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
      {"prog \"dir\\\\\" next", {"prog", "dir\\", "next"}},
      // The program token: up to the closing quote, or to the first blank,
      // backslashes and quotes literal.
      {"\"/opt/my dir/prog\" -f x", {"/opt/my dir/prog", "-f", "x"}},
      {"/opt/a\\\"b x", {"/opt/a\\\"b", "x"}},
      // The command lines the task workers build.
      {"/srv/php -f \"/srv/web root/task/run.php\" \"TASK_ID=7&USER_ID=u&PWD=p w\"",
       {"/srv/php", "-f", "/srv/web root/task/run.php", "TASK_ID=7&USER_ID=u&PWD=p w"}},
      {"\"/srv/bin/ziderivodi\" 12", {"/srv/bin/ziderivodi", "12"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitCommandLine(c.commandLine), c.arguments) << "command line: " << c.commandLine;
  }
}

}  // namespace
