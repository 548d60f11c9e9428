// Reading the crash moment back from a dump's file name.
#include <gtest/gtest.h>

#include <optional>

#include "bugreport/BugReportTestSupport.h"
#include "bugreport/DumpTime.h"

namespace {

struct tagNameCase {
  const char* name;
  std::optional<std::uint32_t> expected;
};

}  // namespace

TEST(DumpTimeFromName, ReadsTheTimeFieldOfTheFileNameOnly) {
  CScopedTimeZone utc("UTC0");
  const tagNameCase cases[] = {
      {"/srv/rado/bin/dmp/VovodeRoza_2015_20180131_20240315093000.dmp", 1710495000u},
      {"VovodeRoza_2015_20180131_20240315093000.dmp", 1710495000u},
      {"20240315093000.dmp", 1710495000u},        // no "_": from the start
      {"x_20240315093000", 1710495000u},          // no ".": to the end
      {"/a_b/c_d/x_20240229000000.dmp", 1709164800u},  // leap day
      {"x_19700101000000.dmp", 0u},
      {"x_21060207062815.dmp", 4294967295u},      // the last moment 32 bits hold
      // Underscores and digits of the directories do not count.
      {"/dmp_20240315093000/x.dmp", std::nullopt},
      {"/dmp/20240315093000_x.dmp", std::nullopt},
      // Not 14 digits.
      {"x_2024031509300.dmp", std::nullopt},
      {"x_202403150930000.dmp", std::nullopt},
      {"x_2024031509300x.dmp", std::nullopt},
      {"x_+2024031509300.dmp", std::nullopt},
      {"x_ 2024031509300.dmp", std::nullopt},
      {"x_20240315093000.tar.dmp", std::nullopt},
      {"x.dmp", std::nullopt},
      {"_.dmp", std::nullopt},
      {"", std::nullopt},
      // Not a real moment.
      {"x_20241315093000.dmp", std::nullopt},
      {"x_20240015093000.dmp", std::nullopt},
      {"x_20240431093000.dmp", std::nullopt},
      {"x_20230229000000.dmp", std::nullopt},
      {"x_20240300093000.dmp", std::nullopt},
      {"x_20240315240000.dmp", std::nullopt},
      {"x_20240315096000.dmp", std::nullopt},
      {"x_20240315093060.dmp", std::nullopt},
      // Outside what 32 unsigned bits of seconds since 1970 hold.
      {"x_19691231235959.dmp", std::nullopt},
      {"x_00000101000000.dmp", std::nullopt},
      {"x_21060207062816.dmp", std::nullopt},
      {"x_99991231235959.dmp", std::nullopt},
  };
  for (const tagNameCase& c : cases) {
    EXPECT_EQ(DumpTimeFromName(c.name), c.expected) << c.name;
  }
}

TEST(DumpTimeFromName, TheFieldIsLocalTimeWithDaylightSaving) {
  // Central European time: UTC+1 in winter, UTC+2 in summer.
  CScopedTimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(DumpTimeFromName("x_20240115120000.dmp"), 1705316400u);  // 11:00 UTC
  EXPECT_EQ(DumpTimeFromName("x_20240701120000.dmp"), 1719828000u);  // 10:00 UTC
  // The name the crash handler writes for a moment reads back as that moment.
  for (std::int64_t moment : {1705316400LL, 1719828000LL, 1711846799LL, 1729994400LL}) {
    EXPECT_EQ(DumpTimeFromName(DumpNameAt(moment)), static_cast<std::uint32_t>(moment)) << DumpNameAt(moment);
  }
}
