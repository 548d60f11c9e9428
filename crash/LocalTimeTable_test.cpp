// The handler's own local time against the C library's, across daylight
// saving changes, and the dump file name it goes into.

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "crash/CrashDump.h"
#include "crash/LocalTimeTable.h"
#include "tests/support/ScopedTimeZone.h"

namespace {

// Every second around each change, and days far ahead of the start.
TEST(LocalTimeTableTest, AgreesWithTheLibraryAcrossDaylightSavingChanges) {
  const char* zones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "EST5EDT,M3.2.0,M11.1.0", "<+0545>-5:45",
                         "Europe/Berlin"};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    CScopedTimeZone tz(zone);
    const std::time_t start = LocalMoment(2024, 1, 10, 12, 0, 0);
    PrepareLocalTime(start);
    std::time_t probes[] = {start,
                            LocalMoment(2024, 3, 31, 1, 59, 59),
                            LocalMoment(2024, 3, 10, 1, 59, 59),
                            LocalMoment(2024, 10, 27, 1, 59, 59),
                            LocalMoment(2024, 11, 3, 0, 59, 59),
                            LocalMoment(2024, 12, 31, 23, 59, 59),
                            LocalMoment(2028, 2, 29, 8, 0, 0),
                            LocalMoment(2031, 7, 4, 3, 2, 1)};
    for (std::time_t probe : probes) {
      for (std::time_t when = probe - 3; when <= probe + 7200 + 3; when += (when < probe + 3 ? 1 : 3597)) {
        char stamp[15];
        FormatLocalTimeStamp(when, stamp);
        ASSERT_EQ(std::string(stamp), LocalTimeStamp(when)) << "at " << when;
      }
    }
  }
}

TEST(LocalTimeTableTest, DumpFileNameCarriesVersionWithoutDotsAndTheLocalTime) {
  CScopedTimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::time_t crash = LocalMoment(2024, 3, 15, 9, 30, 0);
  PrepareLocalTime(crash - 86400);
  char path[256];
  ASSERT_TRUE(FormatDumpFilePath("/opt/rado/bin/dmp/", crash, path, sizeof path));
  EXPECT_STREQ(path, "/opt/rado/bin/dmp/VovodeRoza_2015_20180131_20240315093000.dmp");
  // A buffer one byte short takes nothing cut.
  const std::size_t needed = std::string(path).size() + 1;
  EXPECT_FALSE(FormatDumpFilePath("/opt/rado/bin/dmp/", crash, path, needed - 1));
  EXPECT_TRUE(FormatDumpFilePath("/opt/rado/bin/dmp/", crash, path, needed));
}

}  // namespace
