#include "monitor/StatusReport.h"

#include <gtest/gtest.h>

#include <json/json.h>

namespace {

tagStatusReport Sample() {
  tagStatusReport report;
  report.ServiceName = "Tessel_Task";
  report.State = "running";
  report.ProcessId = 4242;
  report.Since = "2026-12-13 04:00:00";
  report.Tasks.push_back({"3", "备份数据库", "exe", "daily at 02:00:00", "2026-12-13 02:00:00", "ok", "",
                          "2026-12-14 02:00:00"});
  report.Tasks.push_back({"12", "poll\r\nmail", "php", "every 15 minutes", "", "", "", "2026-12-13 05:15:00"});
  report.Tasks.push_back({"7", "report", "php", "every 7 days at 03:00:00", "2026-12-10 03:00:01", "failed",
                          "PHP Execute Error", "2026-12-17 03:00:00"});
  return report;
}

TEST(StatusReportTest, TheTableLinesUpEveryColumnAndKeepsOneLinePerTask) {
  std::string text = FormatStatusText(Sample());
  EXPECT_EQ(text,
            "Service Tessel_Task: running (pid 4242) since 2026-12-13 04:00:00\n"
            "ID  NAME        KIND  SCHEDULE                  LAST START           RESULT  NEXT DUE             REASON\n"
            "3   备份数据库  exe   daily at 02:00:00         2026-12-13 02:00:00  ok      2026-12-14 02:00:00\n"
            "12  poll  mail  php   every 15 minutes          -                    -       2026-12-13 05:15:00\n"
            "7   report      php   every 7 days at 03:00:00  2026-12-10 03:00:01  failed  2026-12-17 03:00:00  "
            "PHP Execute Error\n");
}

TEST(StatusReportTest, AStoppedServiceWithoutDatabaseSaysWhy) {
  tagStatusReport report;
  report.ServiceName = "Svc2";
  report.State = "stopped";
  report.Problem = "database not reached: refused";
  EXPECT_EQ(FormatStatusText(report), "Service Svc2: stopped\nTasks: database not reached: refused\n");
  report.Problem.clear();
  EXPECT_EQ(FormatStatusText(report), "Service Svc2: stopped\nNo enabled tasks.\n");
}

TEST(StatusReportTest, JsonCarriesTheSameFacts) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(FormatStatusJson(Sample()));
  ASSERT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << errors;
  EXPECT_EQ(v["service"].asString(), "Tessel_Task");
  EXPECT_EQ(v["state"].asString(), "running");
  EXPECT_EQ(v["pid"].asInt(), 4242);
  ASSERT_EQ(v["tasks"].size(), 3u);
  EXPECT_EQ(v["tasks"][0]["name"].asString(), "备份数据库");
  EXPECT_EQ(v["tasks"][1]["name"].asString(), "poll\r\nmail");  // JSON keeps the text as it is
  EXPECT_EQ(v["tasks"][2]["last_result"].asString(), "failed");
  EXPECT_EQ(v["tasks"][2]["next_due"].asString(), "2026-12-17 03:00:00");
}

}  // namespace
