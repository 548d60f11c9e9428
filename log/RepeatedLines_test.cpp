#include "log/RepeatedLines.h"

#include <gtest/gtest.h>

#include <algorithm>

// A message met again within the window is left out and counted; after the
// window it is written again with the count and the minutes since it was
// last written; other messages are apart.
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
      {26, "a", "a（此前16分钟内另有1次相同记录未写入）"},
      {27, "a", ""},
      {75, "a", "a（此前49分钟内另有1次相同记录未写入）"},
  };
  for (const Step& s : steps) {
    now = CRepeatedLines::Clock::time_point{} + std::chrono::minutes(s.minutes);
    EXPECT_EQ(lines.Admit(s.message), s.written) << s.minutes << " " << s.message;
  }
}

// A count whose message does not come back is written once its window has
// passed (or, at the end, at once); a message with nothing left out gives
// no line, and a count is written once only.
TEST(RepeatedLines, ACountWhoseMessageDoesNotComeBackIsWrittenWhenItsWindowHasPassed) {
  CRepeatedLines::Clock::time_point now{};
  CRepeatedLines lines(std::chrono::minutes(10), [&] { return now; });
  auto at = [&](int minutes) { now = CRepeatedLines::Clock::time_point{} + std::chrono::minutes(minutes); };
  using Lines = std::vector<std::string>;
  at(0);
  lines.Admit("a");
  lines.Admit("b");
  lines.Admit("c");
  at(3);
  lines.Admit("a");
  lines.Admit("a");
  at(5);
  lines.Admit("b");
  at(9);
  EXPECT_EQ(lines.Due(), Lines{});
  at(11);
  Lines due = lines.Due();
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (Lines{"a（此前11分钟内另有2次相同记录未写入）", "b（此前11分钟内另有1次相同记录未写入）"}));
  EXPECT_EQ(lines.Due(), Lines{});
  lines.Admit("c");  // written: nothing left out
  lines.Admit("c");
  at(13);
  EXPECT_EQ(lines.Due(), Lines{});
  EXPECT_EQ(lines.Due(true), Lines{"c（此前2分钟内另有1次相同记录未写入）"});
  EXPECT_EQ(lines.Due(true), Lines{});
}
