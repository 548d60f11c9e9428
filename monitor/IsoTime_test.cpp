#include "monitor/IsoTime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>

#include "tests/support/ScopedTimeZone.h"

namespace {

using Clock = std::chrono::system_clock;

// The texts of a moment in zones east and west of UTC, with whole and half
// hours, and in UTC, are what printf makes of the local time's parts.
TEST(IsoTime, MomentsAreWrittenWithTheirZonesOffset) {
  struct Case {
    const char* zone;
    const char* offset;
  } cases[] = {{"CST-8", "+08:00"}, {"UTC0", "+00:00"}, {"EST5", "-05:00"},
               {"IST-5:30", "+05:30"}, {"NST3:30", "-03:30"}, {"XXX-14", "+14:00"}};
  const std::time_t moments[] = {0, 1765562400, 1767225599, 951868799, 4102444800};
  for (const Case& c : cases) {
    CScopedTimeZone zone(c.zone);
    for (std::time_t moment : moments) {
      std::tm parts{};
      localtime_r(&moment, &parts);
      char local[64];
      std::snprintf(local, sizeof local, "%04d-%02d-%02d%c%02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                    parts.tm_mday, 'T', parts.tm_hour, parts.tm_min, parts.tm_sec);
      std::string iso = std::string(local) + c.offset;
      SCOPED_TRACE(iso);
      Clock::time_point t = Clock::from_time_t(moment) + std::chrono::milliseconds(999);
      EXPECT_EQ(IsoLocalTime(t), iso);
      std::string appended = "at ";
      AppendIsoLocalTime(appended, t);
      EXPECT_EQ(appended, "at " + iso);
      std::string display = iso;
      display[10] = ' ';
      display.insert(19, " ");
      EXPECT_EQ(DisplayLocalTime(t), display);
      EXPECT_EQ(LocalUtcOffset(t), c.offset);
      EXPECT_EQ(ParseIsoTime(iso), Clock::from_time_t(moment));
    }
  }
}

}  // namespace
