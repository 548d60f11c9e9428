/*
 * Drives the process-wide CMetrics instance through its recording calls and checks Render's
 * Prometheus text line by line. It also runs promtool through a shell pipe on the shipped alert
 * rules, on copies of them with one rule broken, and on the rendered text. MetricsTest resets the
 * shared instance before and after each test, so no counts carry over between tests. Health is
 * checked against a table of scheduler and database ages on both sides of its bounds.
 */
#include "monitor/Metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <tuple>
#include <sys/wait.h>

#include "tests/support/TestSupport.h"

namespace {

using Clock = CMetrics::Clock;
using namespace std::chrono_literals;

class MetricsTest : public ::testing::Test {
 protected:
  // Reset runs in both hooks because Instance returns one object shared by every test in the
  // process; a failed test would otherwise leave its counts for the next one.
  void SetUp() override { metrics.Reset(); }
  void TearDown() override { metrics.Reset(); }
  CMetrics& metrics = CMetrics::Instance();
};

// A newline is required on both sides, so a search for a line ending in " 1" doesn't match one
// ending in " 10", nor a longer series name with the same start.
bool Has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

TEST_F(MetricsTest, RunsAreCountedPerTaskWithTheirLastDurationAndSuccess) {
  Clock::time_point end = Clock::from_time_t(1765600000);
  // Task 3 starts twice and ends twice, and task 4 starts and never ends, so one run stays open: 3
  // starts minus 2 ends gives runs_in_progress 1.
  metrics.RunStarted("3", "backup");
  metrics.RunStarted("3", "backup");
  metrics.RunStarted("4", "report");
  metrics.RunEnded("3", "backup", true, 1500ms, end);
  // The later, failed run sets the last duration to 0.25 s in place of 1.5. The last success
  // timestamp keeps the earlier run's end, 1765600000.
  metrics.RunEnded("3", "backup", false, 250ms, end + 60s);
  metrics.DbReconnected();
  metrics.DbStatementFailed();
  metrics.DbStatementFailed();
  metrics.SetStatusWritesWaiting(5);
  metrics.DatagramReceived();
  metrics.DatagramReceived();
  metrics.DatagramAnswered();
  metrics.DatagramRefused();

  std::string text = metrics.Render("2018.01.31");
  // Task 4 never ended, yet it has a failed_total series of 0, so a task's series exist as soon as
  // it starts.
  for (const char* line : {
           "vovoderoza_runs_started_total{task_id=\"3\",task_name=\"backup\"} 2",
           "vovoderoza_runs_started_total{task_id=\"4\",task_name=\"report\"} 1",
           "vovoderoza_runs_succeeded_total{task_id=\"3\",task_name=\"backup\"} 1",
           "vovoderoza_runs_failed_total{task_id=\"3\",task_name=\"backup\"} 1",
           "vovoderoza_runs_failed_total{task_id=\"4\",task_name=\"report\"} 0",
           "vovoderoza_last_run_duration_seconds{task_id=\"3\",task_name=\"backup\"} 0.25",
           "vovoderoza_last_success_timestamp_seconds{task_id=\"3\",task_name=\"backup\"} 1765600000",
           "vovoderoza_runs_in_progress 1",
           "vovoderoza_db_reconnects_total 1",
           "vovoderoza_db_failed_statements_total 2",
           "vovoderoza_status_writes_waiting 5",
           "vovoderoza_datagrams_received_total 2",
           "vovoderoza_datagrams_answered_total 1",
           "vovoderoza_datagrams_refused_total 1",
           "vovoderoza_build_info{version=\"2018.01.31\"} 1",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
  // Cluster series appear only once a cluster session call has been made.
  EXPECT_EQ(text.find("vovoderoza_cluster_"), std::string::npos) << "nothing of a cluster on one server";
  metrics.ClusterSessionUp(true);
  metrics.ClusterSessionLost();
  metrics.ClusterSessionUp(true);
  metrics.ClusterSessionLost();
  // Two losses count 2, and session_up follows the latest call: 0 after a loss, and 1 again after
  // ClusterSessionUp(true).
  text = metrics.Render("2018.01.31");
  EXPECT_TRUE(Has(text, "vovoderoza_cluster_lock_session_up 0")) << text;
  EXPECT_TRUE(Has(text, "vovoderoza_cluster_lock_session_losses_total 2")) << text;
  metrics.ClusterSessionUp(true);
  EXPECT_TRUE(Has(metrics.Render("2018.01.31"), "vovoderoza_cluster_lock_session_up 1"));
  // Scripts run by path share the empty id: each keeps a series of its own.
  metrics.RunStarted("", "/task/a.php");
  metrics.RunEnded("", "/task/a.php", true, 1s, end);
  metrics.RunStarted("", "/task/b.php");
  metrics.RunEnded("", "/task/b.php", false, 1s, end);
  text = metrics.Render("2018.01.31");
  // Series are keyed by id and name together, so the two scripts under the empty id get separate
  // counts: a has one success, b has none and one failure.
  EXPECT_TRUE(Has(text, "vovoderoza_runs_succeeded_total{task_id=\"\",task_name=\"/task/a.php\"} 1")) << text;
  EXPECT_TRUE(Has(text, "vovoderoza_runs_succeeded_total{task_id=\"\",task_name=\"/task/b.php\"} 0"));
  EXPECT_TRUE(Has(text, "vovoderoza_runs_failed_total{task_id=\"\",task_name=\"/task/b.php\"} 1"));
  // A task that never ended has no duration or success time yet.
  EXPECT_EQ(text.find("last_run_duration_seconds{task_id=\"4\""), std::string::npos);
  // Task 4's success timestamp renders as 0. last_run_result is 0 when no run has ended and 2
  // after task 3's failed last run.
  EXPECT_TRUE(Has(text, "vovoderoza_last_success_timestamp_seconds{task_id=\"4\",task_name=\"report\"} 0")) << text;
  EXPECT_TRUE(Has(text, "vovoderoza_last_run_result{task_id=\"4\",task_name=\"report\"} 0")) << text;
  EXPECT_TRUE(Has(text, "vovoderoza_last_run_result{task_id=\"3\",task_name=\"backup\"} 2")) << text;
}

TEST_F(MetricsTest, LoadedTasksHaveTheirSeriesFromTheStartAndSeedsNeverMoveBack) {
  Clock::time_point t0 = Clock::from_time_t(1765600000);
  // Two loaded tasks: a daily one whose last run failed (its last success
  // from the history), a new interval one that never ran.
  metrics.SeedTask({"1", "nightly", t0, 2, t0 - 24h, 3.5, t0 - 48h});
  metrics.SeedTask({"2", "poll", std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt});
  metrics.SetSchedules({{"1", "nightly", true, 86400, t0 + 23h, t0}, {"2", "poll", false, 900, t0 + 15min, {}}});
  // The expected lines show how task 1's seed is read: t0 as last start, result 2, last success
  // t0-24h = 1765513600, duration 3.5 and last missed t0-48h = 1765427200. Its schedule gives kind
  // fixed, interval 86400, next due t0+23h = 1765682800 and last due t0. Task 2's empty values
  // render as 0, or not at all for the duration.
  std::string text = metrics.Render("v");
  for (const char* line : {
           "vovoderoza_runs_started_total{task_id=\"1\",task_name=\"nightly\"} 0",
           "vovoderoza_runs_failed_total{task_id=\"2\",task_name=\"poll\"} 0",
           "vovoderoza_missed_runs_total{task_id=\"2\",task_name=\"poll\"} 0",
           "vovoderoza_last_start_timestamp_seconds{task_id=\"1\",task_name=\"nightly\"} 1765600000",
           "vovoderoza_last_run_result{task_id=\"1\",task_name=\"nightly\"} 2",
           "vovoderoza_last_success_timestamp_seconds{task_id=\"1\",task_name=\"nightly\"} 1765513600",
           "vovoderoza_last_missed_timestamp_seconds{task_id=\"1\",task_name=\"nightly\"} 1765427200",
           "vovoderoza_last_run_duration_seconds{task_id=\"1\",task_name=\"nightly\"} 3.5",
           "vovoderoza_last_start_timestamp_seconds{task_id=\"2\",task_name=\"poll\"} 0",
           "vovoderoza_last_success_timestamp_seconds{task_id=\"2\",task_name=\"poll\"} 0",
           "vovoderoza_task_interval_seconds{task_id=\"1\",task_name=\"nightly\",kind=\"fixed\"} 86400",
           "vovoderoza_task_interval_seconds{task_id=\"2\",task_name=\"poll\",kind=\"interval\"} 900",
           "vovoderoza_next_due_timestamp_seconds{task_id=\"1\",task_name=\"nightly\"} 1765682800",
           "vovoderoza_last_due_timestamp_seconds{task_id=\"1\",task_name=\"nightly\"} 1765600000",
           "vovoderoza_last_due_timestamp_seconds{task_id=\"2\",task_name=\"poll\"} 0",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("last_run_duration_seconds{task_id=\"2\""), std::string::npos);

  // A run of this process, then a reload whose seed is older: what is known stays.
  metrics.RunStarted("1", "nightly", t0 + 24h);
  // This run ends at t0+24h+2s = 1765686402. The older seed that follows carries result 2, success
  // t0-24h and 9.0 s, yet the render keeps result 1, this success time and 2 s.
  metrics.RunEnded("1", "nightly", true, 2s, t0 + 24h + 2s);
  metrics.SeedTask({"1", "nightly", t0, 2, t0 - 24h, 9.0, std::nullopt});
  // Moves task 1's next due moment to t0+48h, which renders as 1765772800.
  metrics.SetDueMoments("1", "nightly", t0 + 48h, t0 + 24h);
  metrics.SetDueMoments("9", "unknown", t0, t0);  // not loaded: nothing
  text = metrics.Render("v");
  EXPECT_TRUE(Has(text, "vovoderoza_last_run_result{task_id=\"1\",task_name=\"nightly\"} 1")) << text;
  EXPECT_TRUE(Has(text, "vovoderoza_last_success_timestamp_seconds{task_id=\"1\",task_name=\"nightly\"} 1765686402"));
  EXPECT_TRUE(Has(text, "vovoderoza_last_run_duration_seconds{task_id=\"1\",task_name=\"nightly\"} 2"));
  EXPECT_TRUE(Has(text, "vovoderoza_next_due_timestamp_seconds{task_id=\"1\",task_name=\"nightly\"} 1765772800"));
  EXPECT_EQ(text.find("task_id=\"9\""), std::string::npos);

  // A reload without task 2: its schedule goes, its counters stay.
  metrics.SetSchedules({{"1", "nightly", true, 86400, t0 + 48h, t0 + 24h}});
  text = metrics.Render("v");
  EXPECT_EQ(text.find("vovoderoza_next_due_timestamp_seconds{task_id=\"2\""), std::string::npos);
  EXPECT_TRUE(Has(text, "vovoderoza_runs_started_total{task_id=\"2\",task_name=\"poll\"} 0"));
}

// promtool's exit status and what it said.
std::pair<int, std::string> Promtool(const std::string& arguments) {
  // 2>&1 joins the error stream into the pipe, so promtool's messages, or the shell's when it
  // cannot start promtool, end up in the returned text.
  std::string command = "promtool " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string said;
  char buffer[512];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) said.append(buffer, n);
  int status = pclose(pipe);
  // pclose returns a wait status. The exit code is returned when the shell exited normally and -1
  // when it was killed, which is also what a popen failure gives.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

TEST(AlertRulesTest, TheShippedRulesPassPromtoolAndTheirTests) {
  auto [status, said] = Promtool("check rules '" VR_MONITOR_DIR "/vovoderoza-rules.yml'");
  EXPECT_EQ(status, 0) << said;
  // Checking the count ensures the file holds the three expected rules, not merely that it parses.
  EXPECT_NE(said.find("SUCCESS: 3 rules found"), std::string::npos) << said;
  std::tie(status, said) = Promtool("test rules '" VR_MONITOR_DIR "/vovoderoza-rules.test.yml'");
  EXPECT_EQ(status, 0) << said;
}

TEST(AlertRulesTest, TheRuleTestsFailWhenARuleIsBroken) {
  const std::string rules = ReadFileText(VR_MONITOR_DIR "/vovoderoza-rules.yml");
  const std::string tests = ReadFileText(VR_MONITOR_DIR "/vovoderoza-rules.test.yml");
  ASSERT_FALSE(rules.empty());
  struct Case {
    const char* what;
    const char* from;
    const char* to;
  } cases[] = {
      {"the old rule: no success for two days",
       "vovoderoza_last_success_timestamp_seconds < vovoderoza_last_due_timestamp_seconds",
       "time() - vovoderoza_last_success_timestamp_seconds > 2 * 86400"},
      {"no grace for the run", "for: 75m", "for: 5m"},
      {"a missed moment forgotten at once", "< 86400", "< 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t at = rules.find(c.from);
    // Only the first occurrence of `from` is replaced. The assertion stops a case whose text no
    // longer occurs, since that case would test the unbroken rules.
    ASSERT_NE(at, std::string::npos);
    TempDir dir;
    // The broken rules and the unchanged tests go side by side into a fresh folder under their
    // shipped names. Each broken rule must make promtool's tests fail and print FAILED.
    WriteFileText(dir.path() + "/vovoderoza-rules.yml", std::string(rules).replace(at, std::strlen(c.from), c.to));
    WriteFileText(dir.path() + "/vovoderoza-rules.test.yml", tests);
    auto [status, said] = Promtool("test rules '" + dir.path() + "/vovoderoza-rules.test.yml'");
    EXPECT_NE(status, 0) << said;
    EXPECT_NE(said.find("FAILED"), std::string::npos) << said;
  }
}

TEST_F(MetricsTest, TheOutputPassesPromtoolWithHostileTaskNames) {
  metrics.RunStarted("1", "quote \" back\\slash");
  metrics.RunStarted("2", "line\nbreak");
  // This name is six bytes, given with an explicit length and not all ASCII. Only promtool's
  // acceptance of the whole text is checked for it.
  metrics.RunStarted("3", std::string("gbk \xC4\xE3", 6));
  metrics.RunEnded("1", "quote \" back\\slash", true, 2s, Clock::now());
  metrics.ClusterSessionLost();
  std::string text = metrics.Render("2018.01.31");
  // In the rendered label, the quote becomes backslash-quote and the backslash becomes a doubled
  // backslash; the newline below becomes backslash-n.
  EXPECT_TRUE(Has(text, "vovoderoza_runs_started_total{task_id=\"1\",task_name=\"quote \\\" back\\\\slash\"} 1"));
  EXPECT_TRUE(Has(text, "vovoderoza_runs_started_total{task_id=\"2\",task_name=\"line\\nbreak\"} 1"));

  TempDir dir;
  std::string file = dir.path() + "/metrics.txt";
  WriteFileText(file, text);
  // promtool check metrics reads the text on standard input, hence the shell redirect from the
  // file.
  auto [status, said] = Promtool("check metrics < '" + file + "'");
  EXPECT_EQ(status, 0) << said << "\n" << text;
}

TEST_F(MetricsTest, HealthNeedsALiveSchedulerAndARecentDatabaseAnswer) {
  Clock::time_point now = Clock::from_time_t(1765600000);
  struct Case {
    const char* what;
    bool schedulerStarted;
    bool schedulerEnded;
    Clock::duration sinceBeat;
    bool dbAnswered;
    Clock::duration sinceAnswer;
    int status;
    const char* text;
  } cases[] = {
      {"all well", true, false, 10s, true, 5s, 200, "OK"},
      {"never started", false, false, 0s, true, 5s, 503, "scheduler thread not running"},
      {"ended", true, true, 1s, true, 5s, 503, "scheduler thread not running"},
      {"scheduler stuck", true, false, 121s, true, 5s, 503, "scheduler thread silent for 121 s"},
      {"no answer ever", true, false, 1s, false, 0s, 503, "database has not answered yet"},
      {"database silent", true, false, 1s, true, 61s, 503, "database silent for 61 s"},
      {"at the bounds", true, false, 120s, true, 60s, 200, "OK"},
  };
  // The bounds are inclusive: a beat 120 s old and an answer 60 s old still give 200, while 121 s
  // and 61 s give 503 with the age in the text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a reset, because the shared instance would keep the previous case's
    // beat and answer.
    metrics.Reset();
    if (c.schedulerStarted) metrics.SchedulerBeat(now - c.sinceBeat);
    // An ended scheduler whose last beat is only one second old still gives 503, so a recent beat
    // alone does not make it healthy.
    if (c.schedulerEnded) metrics.SchedulerEnded();
    if (c.dbAnswered) metrics.DbAnswered(now - c.sinceAnswer);
    CMetrics::tagHealth health = metrics.Health(now);
    EXPECT_EQ(health.Status, c.status);
    EXPECT_EQ(health.Text, c.text);
  }
}

}  // namespace
