/*
 * Tests the formatting functions of StatusPage.h on hand-built page data. The fixture fixes now at
 * 12:00 in a zone of +08:00, so the expected texts hold fixed clock times and x coordinates. The
 * tests cover how a run's look is chosen, durations in words, the service facts, the task table
 * rows, the timeline's bars, missed marks and due ticks, the escaping of all outside text, the
 * security headers, the runs page and the page for an unknown task.
 */
#include "statuspage/StatusPage.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "tests/support/ScopedTimeZone.h"

namespace {

using Clock = std::chrono::system_clock;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Script markup used as a task name. Every test that uses it expects it escaped, never as a live
// script element.
const char kHostile[] = "<script>document.body.setAttribute('data-pwned','1')</script>";

// Counts matches that do not overlap, as the site test's helper does.
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The element of `page` that begins with `start` up to and including `end`.
std::string Slice(const std::string& page, const std::string& start, const std::string& end) {
  // With no start, the result is empty, which callers ASSERT against. The end is searched from the
  // start onward, so the slice stops at the first end after it; a missing end takes the rest of
  // the page.
  std::size_t from = page.find(start);
  if (from == std::string::npos) return std::string();
  std::size_t to = page.find(end, from);
  return page.substr(from, to == std::string::npos ? std::string::npos : to + end.size() - from);
}

class StatusPageTest : public ::testing::Test {
 protected:
  StatusPageTest() {
    // 2026-12-13 12:00:00 +08:00.
    std::tm parts{};
    parts.tm_year = 2026 - 1900;
    // tm months count from 0, so 11 is December. tm_hour 4 is in UTC, because timegm reads the
    // fields as UTC.
    parts.tm_mon = 11;
    parts.tm_mday = 13;
    parts.tm_hour = 4;
    now = Clock::from_time_t(timegm(&parts));
    data.Now = now;
    data.Service.ServiceName = "Tessel_Task";
    data.Service.State = "running";
    data.Service.Version = "2018.01.31";
    data.Service.Since = now - hours(5);
    data.Service.LastDbAnswer = now - seconds(3);
    data.Service.ZoneName = "Asia/Shanghai";
    // An empty scheduler view, which the tests fill through AddTask.
    data.Scheduler.emplace();
  }

  // Returns a reference to the vector's last element. It is valid only until the next AddTask,
  // since push_back may reallocate; each test sets a task's fields before it adds the next one.
  // The table shows type "1" as php and type "3" as exe.
  tagTaskView& AddTask(const std::string& id, const std::string& name, bool fixed, int interval) {
    tagTaskView t;
    t.TaskId = id;
    t.TaskName = name;
    t.TaskType = fixed ? "1" : "3";
    t.Fixed = fixed;
    t.Interval = interval;
    t.ExecTime = "02:00:00";
    data.Scheduler->Tasks.push_back(t);
    return data.Scheduler->Tasks.back();
  }
  // Same rule as AddTask: the returned reference holds only until the next AddRun.
  tagRunRecord& AddRun(const std::string& id, const std::string& name, Clock::time_point start,
                       Clock::duration duration, short result) {
    tagRunRecord r;
    r.TaskId = id;
    r.TaskName = name;
    r.Start = start;
    r.End = start + duration;
    r.Result = result;
    r.ExitCode = 0;
    data.Runs.push_back(r);
    return data.Runs.back();
  }
  // The x of a moment on the timeline: 240 + 40 per hour from now - 24 h.
  static std::string X(double hoursAfterStart) {
    char text[32];
    // For example, X(22) gives x="1120.0" and X(0) gives x="240.0", the left edge of the span.
    std::snprintf(text, sizeof text, "x=\"%.1f\"", 240 + hoursAfterStart * 40);
    return text;
  }

  // Sets the process zone for the fixture's lifetime, so times print with +08:00 and the zone
  // shows as UTC+08:00.
  CScopedTimeZone zone{"CST-8"};
  Clock::time_point now;
  tagStatusPageData data;
};

// A signal makes the look Killed even when the result says succeeded. The three reason texts
// listed make it Killed without a signal. A missed record is Missed; otherwise the result decides
// between Ok and Failed.
TEST(RunLookTest, ResultSignalAndReasonDecideTheLook) {
  struct Case {
    short result;
    std::optional<int> signal;
    std::string reason;
    RunLook look;
  } cases[] = {
      {kRunSucceeded, std::nullopt, "", RunLook::Ok},
      {kRunFailed, std::nullopt, "PHP Execute Error", RunLook::Failed},
      {kRunFailed, 9, "PHP Execute Error", RunLook::Killed},
      {kRunSucceeded, 15, "", RunLook::Killed},  // an executable's row says 1 even when it was killed
      {kRunFailed, std::nullopt, "进程执行时间超时", RunLook::Killed},
      {kRunFailed, std::nullopt, "服务停止，任务被终止", RunLook::Killed},
      {kRunFailed, std::nullopt, "任务被强制结束", RunLook::Killed},
      {kRunMissed, std::nullopt, "not-running", RunLook::Missed},
  };
  for (const Case& c : cases) {
    tagRunRecord r;
    r.Result = c.result;
    r.Signal = c.signal;
    r.Reason = c.reason;
    EXPECT_EQ(LookOf(r), c.look) << c.result << " " << c.reason;
  }
  EXPECT_STREQ(LookName(RunLook::Killed), "killed");
}

// Under a minute, seconds are shown with milliseconds. Under an hour, minutes and two-digit
// seconds are shown. From an hour up, hours and minutes are shown and the seconds dropped: 2 h 5
// min 59 s gives "2 h 05 min". Negative durations show as zero.
TEST(RunLookTest, DurationsInWords) {
  struct Case {
    Clock::duration duration;
    const char* text;
  } cases[] = {
      {std::chrono::milliseconds(3201), "3.201 s"},
      {std::chrono::milliseconds(0), "0.000 s"},
      {std::chrono::milliseconds(-5), "0.000 s"},
      {minutes(12) + seconds(3), "12 min 03 s"},
      {hours(2) + minutes(5) + seconds(59), "2 h 05 min"},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationText(c.duration), c.text);
}

// Since is 5 hours before 12:00, so 07:00:00. A database answer 3 s old is shown as good; one 75 s
// old or none gives the other texts. An empty installation gives no installation element, and
// markup in it is escaped.
TEST_F(StatusPageTest, ServiceFactsTellStateVersionSinceInstallationAndDatabase) {
  struct Case {
    std::string installation;
    std::optional<Clock::time_point> dbAnswer;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  } cases[] = {
      {"", now - seconds(3),
       {"<dd id=\"state\">running</dd>", "2018.01.31", "2026-12-13 07:00:00 +08:00",
        "class=\"good\">可连接（3 秒前应答）", "Asia/Shanghai UTC+08:00"},
       {"installation"}},
      {"web-1 <b>", now - seconds(75), {"<dd id=\"installation\">web-1 &lt;b&gt;（集群模式）", "不可连接（已 75 秒无应答）"}, {}},
      {"", std::nullopt, {"尚未应答"}, {}},
  };
  for (const Case& c : cases) {
    data.Service.Installation = c.installation;
    data.Service.LastDbAnswer = c.dbAnswer;
    CHtmlOut out;
    WriteServiceFacts(out, data);
    for (const std::string& part : c.shown) EXPECT_NE(out.str().find(part), std::string::npos) << part << out.str();
    for (const std::string& part : c.notShown) EXPECT_EQ(out.str().find(part), std::string::npos) << part;
  }
}

TEST_F(StatusPageTest, TaskTableRowsTellScheduleResultReasonNextDueAndMissed) {
  // Seven tasks, each covering one row kind: ok, failed, killed by signal, running, missed in this
  // run, missed found only in the history, and a last result whose newest record is an older run.
  tagTaskView& ok = AddTask("1", "nightly", true, 1);
  ok.LastStart = now - hours(10);
  ok.LastResult = 1;
  // 14 hours after 12:00 on the 13th gives the next-due time of 2026-12-14 02:00:00.
  ok.NextDue = now + hours(14);
  AddRun("1", "nightly", now - hours(10), seconds(3), kRunSucceeded);

  tagTaskView& failed = AddTask("2", "report", true, 7);
  failed.LastStart = now - hours(3);
  failed.LastResult = 2;
  failed.NextDue = now + hours(24 * 6);
  // This record starts 400 ms after the scheduler's last start and its reason is still shown. Task
  // 7's record lies 4 hours before its last start, and its reason is not shown.
  AddRun("2", "report", now - hours(3) + std::chrono::milliseconds(400), seconds(2), kRunFailed).Reason =
      "PHP <b>Execute</b> Error";

  tagTaskView& killed = AddTask("3", "poll", false, 15);
  killed.LastStart = now - minutes(20);
  killed.LastResult = 2;
  killed.NextDue = now + minutes(10);
  tagRunRecord& kill = AddRun("3", "poll", now - minutes(20), minutes(1), kRunFailed);
  kill.Reason = "PHP Execute Error";
  kill.Signal = 9;

  tagTaskView& running = AddTask("4", kHostile, false, 1);
  running.Running = true;
  running.LastStart = now - seconds(30);

  tagTaskView& missed = AddTask("5", "archive", true, 1);
  missed.LastMissedDue = now - hours(2);
  missed.LastMissedReason = "not-running";
  missed.MissedCount = 2;
  missed.NextDue = now + hours(22);

  // The view holds no missed fields for task 6; only the missed record does. Its Due of 23 hours
  // ago shows as 2026-12-12 13:00:00, and no count is given.
  tagTaskView& missedEarlier = AddTask("6", "old", true, 1);  // found by the previous instance
  missedEarlier.NextDue = now + hours(1);
  tagRunRecord& record = AddRun("6", "old", now, seconds(0), kRunMissed);
  record.Due = now - hours(23);
  record.Reason = "late-check";

  // The reason of a run other than the last one is not shown as the last's.
  tagTaskView& stale = AddTask("7", "stale", true, 1);
  stale.LastStart = now - hours(1);
  stale.LastResult = 2;
  AddRun("7", "stale", now - hours(5), seconds(1), kRunFailed).Reason = "older failure";

  // LastRuns is filled as Gather's history lookup would fill it: the newest record that is not a
  // missed moment, by task id.
  for (const tagRunRecord& r : data.Runs) {
    if (r.Result != kRunMissed) data.LastRuns[r.TaskId] = r;
  }
  CHtmlOut out;
  WriteTaskTable(out, data);
  const std::string& table = out.str();
  EXPECT_EQ(Count(table, "<tr data-task="), 7u);

  struct Case {
    std::string id;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  } cases[] = {
      {"1",
       {"<a href=\"runs/1\">1</a>", "<td>php</td><td class=\"schedule\">daily at 02:00:00</td>", "<td class=\"time\">2026-12-13 02:00:00 +08:00</td>",
        "<span class=\"badge ok\">ok</span>", "<td class=\"next\">2026-12-14 02:00:00 +08:00</td>"},
       {"⚠"}},
      {"2", {"every 7 days at 02:00:00", "<span class=\"badge failed\">failed</span> PHP &lt;b&gt;Execute&lt;/b&gt; Error"}, {}},
      {"3", {"<td>exe</td><td class=\"schedule\">every 15 minutes</td>", "badge killed\">failed</span> PHP Execute Error（信号 9）",
             "2026-12-13 12:10:00 +08:00"}, {}},
      {"4",
       {"&lt;script&gt;document.body.setAttribute(&#39;data-pwned&#39;,&#39;1&#39;)&lt;/script&gt;",
        "<span class=\"badge running\">running</span>", "— time of day not readable"},
       {"<script"}},
      {"5", {"⚠ 2026-12-13 10:00:00 +08:00 not-running（服务未运行），本次启动以来共 2 次"}, {}},
      {"6", {"⚠ 2026-12-12 13:00:00 +08:00 late-check（定时检查未能按时进行）"}, {"共"}},
      {"7", {"<span class=\"badge failed\">failed</span></td>"}, {"older failure"}},
  };
  for (const Case& c : cases) {
    // Each row is cut out by its data-task attribute, so one row's checks cannot match text in
    // another.
    std::string row = Slice(table, "<tr data-task=\"" + c.id + "\"", "</tr>");
    ASSERT_FALSE(row.empty()) << c.id;
    for (const std::string& part : c.shown) EXPECT_NE(row.find(part), std::string::npos) << part << "\n" << row;
    for (const std::string& part : c.notShown) EXPECT_EQ(row.find(part), std::string::npos) << part << "\n" << row;
  }
}

// Six rows: the four scheduler tasks, task 9 that it does not hold, and the records with no id
// under the by-path label. The three ok bars are nightly at -2 h, task 9 and the by-path run. The
// failed bar starts before the span, the killed bar has signal 9, and the running bar belongs to
// busy.
TEST_F(StatusPageTest, TimelineHasOneBarPerRunWhereAndHowItRan) {
  AddTask("1", "nightly", true, 1).NextDue = now + hours(2);
  tagTaskView& poll = AddTask("2", "poll", false, 60);
  poll.NextDue = now + minutes(30);
  tagTaskView& busy = AddTask("3", "busy", false, 1);
  busy.NextDue = now + seconds(20);
  busy.Running = true;
  busy.LastStart = now - minutes(90);
  AddTask("4", "far", true, 1).NextDue = now + hours(10);

  // 400 x's are more than kTimelineOutputBytes (200), so the details end with "x…".
  AddRun("1", "nightly", now - hours(2), minutes(30), kRunSucceeded).OutputHead = "+OK <done> " + std::string(400, 'x');
  AddRun("1", "nightly", now - hours(26), hours(3), kRunFailed).Reason = "PHP Execute Error";  // began before the span
  AddRun("2", "poll", now - hours(12), seconds(1), kRunFailed).Signal = 9;
  tagRunRecord& missed = AddRun("1", "nightly", now - hours(1), seconds(0), kRunMissed);
  missed.Due = now - hours(6);
  missed.Reason = "still-running";
  AddRun("9", "removed", now - hours(4), minutes(1), kRunSucceeded);
  AddRun("", "/task/by-path.php", now - hours(5), minutes(1), kRunSucceeded);

  CHtmlOut out;
  WriteTimeline(out, data);
  const std::string& svg = out.str();

  // Rows: the scheduler's four tasks, a task it does not hold, the scripts.
  EXPECT_EQ(Count(svg, "<g class=\"task\""), 6u);
  EXPECT_NE(svg.find("9 removed（未加载）"), std::string::npos);
  EXPECT_NE(svg.find("按路径执行的脚本"), std::string::npos);
  // One bar per run, by look; the running run from its start to now.
  EXPECT_EQ(Count(svg, "class=\"run ok\""), 3u);
  EXPECT_EQ(Count(svg, "class=\"run failed\""), 1u);
  EXPECT_EQ(Count(svg, "class=\"run killed\""), 1u);
  EXPECT_EQ(Count(svg, "class=\"run running\""), 1u);
  EXPECT_EQ(Count(svg, "class=\"missed\""), 1u);

  struct Case {
    std::string element;  // where the element begins
    std::vector<std::string> parts;
  } cases[] = {
      // 22 h into the span, 30 min long: x 1120, width 20; details with the output cut.
      {"<rect class=\"run ok\" tabindex=\"0\" data-task=\"1\"",
       {X(22), "width=\"20.0\"", "开始 2026-12-13 10:00:00 +08:00", "时长 30 min 00 s", "+OK &lt;done&gt; xxx", "x…"}},
      // Began before the span: drawn from its left edge, 1 h of it shown.
      {"<rect class=\"run failed\"", {X(0), "width=\"40.0\"", "结果 failed：PHP Execute Error"}},
      {"<rect class=\"run killed\"", {X(12), "width=\"2.0\"", "（信号 9）"}},
      {"<rect class=\"run running\"", {X(22.5), "width=\"60.0\"", "已执行 1 h 30 min"}},
      {"<path class=\"missed\"", {"d=\"M960.0,", "应执行于 2026-12-13 06:00:00 +08:00", "still-running（上次的执行仍在进行）"}},
  };
  for (const Case& c : cases) {
    std::string element = Slice(svg, c.element, "</title>");
    ASSERT_FALSE(element.empty()) << c.element;
    for (const std::string& part : c.parts) EXPECT_NE(element.find(part), std::string::npos) << part << "\n" << element;
  }

  // Coming due moments: the daily task's one tick at +2 h, the hourly task's
  // at +30 min, +90 min and +150 min, the every-minute task as one band,
  // the far one none.
  std::string daily = Slice(svg, "<g class=\"due\" data-task=\"1\"", "</g>");
  EXPECT_EQ(Count(daily, "<line"), 1u);
  // Due at +2 h, 26 h into the span: 240 + 26 × 40 = 1280.
  EXPECT_NE(daily.find("x1=\"1280.0\""), std::string::npos) << daily;
  std::string hourly = Slice(svg, "<g class=\"due\" data-task=\"2\"", "</g>");
  EXPECT_EQ(Count(hourly, "<line"), 3u);
  // substr(3) drops the leading x=" from X's text so that it can follow x1=". The tick after +150
  // min would fall at +210 min, beyond the 3 hours ahead.
  for (double h : {24.5, 25.5, 26.5}) EXPECT_NE(hourly.find("x1=\"" + X(h).substr(3)), std::string::npos) << h;
  std::string band = Slice(svg, "<g class=\"due\" data-task=\"3\"", "</g>");
  EXPECT_EQ(Count(band, "<line"), 0u);
  EXPECT_EQ(Count(band, "<rect"), 1u);
  EXPECT_EQ(svg.find("<g class=\"due\" data-task=\"4\""), std::string::npos);
}

// Every outside value here carries markup. The page must contain only its own nonce-bearing style
// and script, no style attributes, no loads from elsewhere, and escaped text throughout. The task
// id "<x>" is percent-encoded in the link and escaped in the link text.
TEST_F(StatusPageTest, PageIsSelfContainedAndNoOutsideTextBecomesMarkup) {
  tagTaskView& t = AddTask("<x>", kHostile, true, 1);
  t.LastStart = now - hours(1);
  t.LastResult = 2;
  tagRunRecord& r = AddRun("<x>", kHostile, now - hours(1), seconds(5), kRunFailed);
  r.Reason = "<img src=x onerror=alert(1)>";
  r.OutputHead = "</title><script>alert(2)</script>";
  r.Installation = "\"><svg onload=alert(3)>";
  data.LastRuns[r.TaskId] = r;
  data.Service.Installation = "</dd><script>alert(4)</script>";

  const std::string page = BuildStatusPage(data, "Tm9uY2U=");
  // Only the page's own style and script, with the nonce; nothing loaded.
  EXPECT_EQ(Count(page, "<script"), 1u);
  EXPECT_EQ(Count(page, "<script nonce=\"Tm9uY2U=\">"), 1u);
  EXPECT_EQ(Count(page, "<style"), 1u);
  EXPECT_EQ(Count(page, "<style nonce=\"Tm9uY2U=\">"), 1u);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<svg onload"), std::string::npos);
  EXPECT_EQ(page.find("style=\""), std::string::npos);  // the policy allows no style attribute
  EXPECT_FALSE(std::regex_search(page, std::regex("(src|href)=\"(https?:)?//")));
  EXPECT_NE(page.find("<a href=\"runs/%3Cx%3E\">&lt;x&gt;</a>"), std::string::npos);
  EXPECT_NE(page.find("&lt;/title&gt;&lt;script&gt;alert(2)"), std::string::npos);
  EXPECT_NE(page.find("&lt;/dd&gt;&lt;script&gt;alert(4)"), std::string::npos);
  // The page ends exactly with "</html>\n", eight characters long.
  EXPECT_EQ(page.rfind("</html>\n"), page.size() - 8);

  auto headers = StatusPageHeaders("Tm9uY2U=");
  std::map<std::string, std::string> byName(headers.begin(), headers.end());
  // The exact policy: nothing by default, and script and style only with this nonce.
  EXPECT_EQ(byName["Content-Security-Policy"],
            "default-src 'none'; script-src 'nonce-Tm9uY2U='; style-src 'nonce-Tm9uY2U='; connect-src 'self'; "
            "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_EQ(byName["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(byName.count("Set-Cookie"), 0u);
}

// The output head is twice kRunOutputHeadBytes long and OutputBytes is 1 << 20 = 1048576. The page
// states the total and that 4096 bytes follow.
TEST_F(StatusPageTest, RunsPageShowsEachRunWithItsOutputEscapedAndBounded) {
  tagRunsPageData runs;
  runs.Now = now;
  runs.ServiceName = "Tessel_Task";
  runs.TaskId = "7";
  runs.TaskName = kHostile;
  runs.Schedule = "daily at 02:00:00";
  tagRunRecord big;
  big.TaskId = "7";
  big.Start = now - hours(1);
  big.End = big.Start + seconds(3);
  big.Result = kRunFailed;
  big.Reason = "PHP Execute Error";
  big.ExitCode = 0;
  big.OutputHead = "<b>line</b>\n" + std::string(kRunOutputHeadBytes * 2, 'y');
  big.OutputBytes = 1 << 20;
  tagRunRecord missed;
  missed.TaskId = "7";
  missed.Result = kRunMissed;
  missed.Due = now - hours(25);
  missed.End = now - hours(20);
  missed.Reason = "not-running";
  runs.Runs = {big, missed};

  const std::string page = BuildRunsPage(runs, "bm9uY2U=");
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;document.body"), std::string::npos);
  EXPECT_EQ(Count(page, "<section class=\"run-entry\""), 2u);
  EXPECT_NE(page.find("data-result=\"failed\""), std::string::npos);
  EXPECT_NE(page.find("原因：PHP Execute Error"), std::string::npos);
  EXPECT_NE(page.find("输出共 1048576 字节，下面是前 4096 字节"), std::string::npos);
  std::string output = Slice(page, "<pre class=\"output\">", "</pre>");
  // 20 is the length of <pre class="output">, so the escaped first line starts right after the
  // tag.
  EXPECT_EQ(output.find("&lt;b&gt;line&lt;/b&gt;\n"), 20u);
  // The head is cut to kRunOutputHeadBytes bytes, of which "<b>line</b>\n" takes 12, leaving
  // kRunOutputHeadBytes - 12 y's.
  EXPECT_EQ(Count(output, "y"), kRunOutputHeadBytes - 12);
  // Due 25 hours before 12:00 on the 13th gives 2026-12-12 11:00:00.
  EXPECT_NE(page.find("应执行于 2026-12-12 11:00:00 +08:00，未执行：not-running（服务未运行）"), std::string::npos);

  // The unknown id is escaped on the page.
  const std::string none = BuildNoSuchTaskPage("Tessel_Task", "<q>", "bm9uY2U=");
  EXPECT_NE(none.find("没有任务 &lt;q&gt;"), std::string::npos);
}

}  // namespace
