#include "log/RepeatedLines.h"

#include <gtest/gtest.h>

// A message met again within the window is left out and counted; after the
// window it is written again with the count; other messages are apart.
TEST(RepeatedLines, AMessageIsWrittenOncePerWindowAndThenWithTheCountLeftOut) {
  CRepeatedLines::Clock::time_point now{};
  CRepeatedLines lines(std::chrono::minutes(10), [&] { return now; });
  struct Step {
    int minutes;  // since the start
    std::string message;
    std::string written;
  } steps[] = {
      {0, "a", "a"},
      {1, "a", ""},
      {2, "b", "b"},
      {9, "a", ""},
      {10, "a", "a（此前10分钟内另有2次相同记录未写入）"},
      {15, "a", ""},
      {21, "b", "b"},
      {26, "a", "a（此前10分钟内另有1次相同记录未写入）"},
  };
  for (const Step& s : steps) {
    now = CRepeatedLines::Clock::time_point{} + std::chrono::minutes(s.minutes);
    EXPECT_EQ(lines.Admit(s.message), s.written) << s.minutes << " " << s.message;
  }
}
