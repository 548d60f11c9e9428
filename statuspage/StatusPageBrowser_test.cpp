// The status page of the installed service, loaded in a real browser
// (headless Chromium) after runs that succeeded, failed, were killed and
// were missed, and runs an earlier instance recorded (one timed out): the
// rendered DOM has one row per enabled task, one bar per
// run of the last day with its result's class, hostile task names as text
// with nothing run from them, and its refresh works under the page's policy;
// a bar selected with the mouse or the keyboard shows its details; a
// screenshot of it is not blank; a paused service says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include <json/json.h>

#include "control/ControlTestClient.h"
#include "monitor/IsoTime.h"
#include "monitor/RunHistory.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/TestSupport.h"

namespace {

const char kChromium[] = "/usr/bin/chromium";
const char kChromeDriver[] = "/usr/bin/chromedriver";
const char kScriptName[] = "<script>document.body.setAttribute('data-pwned','1')</script>";
const char kImageName[] = "<img src=x onerror=\"document.body.dataset.pwned=2\">";

int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::string DateTimeAt(std::time_t t) { return LocalTimeStamp(t, "%Y-%m-%d %H:%M:%S"); }

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A shell word in single quotes.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class StatusPageBrowser : public ::testing::Test {
 protected:
  StatusPageBrowser()
      : root(dir.path()),
        port(FreeUdpPort()),
        pagePort(FreeTcpPort()),
        exe(LayOutInstallation(root, database.Settings(),
                               "[Metrics]\r\nListen=127.0.0.1:" + std::to_string(pagePort) + "\r\n")) {
    WriteFileText(root + "/webroot/task/ok.php", "<?php echo \"+OK done\";\n");
    WriteFileText(root + "/webroot/task/fail.php", "<?php echo \"bad <things> & more\";\n");
    WriteFileText(root + "/webroot/task/sleep.php", "<?php file_put_contents('" + root +
                                                        "/sleeper.pid', getmypid()); echo \"working\\n\"; "
                                                        "flush(); sleep(300);\n");
  }
  ~StatusPageBrowser() override { RunProgramCapture(exe, {"-stop", "-T:60000"}); }

  tagProgramOutput Run(const std::vector<std::string>& args) { return RunProgramCapture(exe, args); }
  std::vector<Json::Value> History() {
    tagProgramOutput out = Run({"-history", "-json", "-n", "1000"});
    EXPECT_EQ(out.status, 0) << out.err;
    Json::Value array;
    Json::CharReaderBuilder builder;
    std::istringstream in(out.out);
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &array, &errors)) << errors;
    std::vector<Json::Value> records;
    for (const Json::Value& record : array) records.push_back(record);
    return records;
  }
  bool HasRecord(const std::string& taskId, const std::string& result) {
    for (const Json::Value& r : History()) {
      if (r["task_id"].asString() == taskId && r["result"].asString() == result) return true;
    }
    return false;
  }
  // Chromium on the page with a new empty profile; `what` is --dump-dom or
  // --screenshot=<file>. Its output; standard error goes to a file.
  std::string Browse(const std::string& what, const std::string& url) {
    TempDir profile;
    std::string command = "HOME=" + Quoted(profile.path()) + " timeout 120 " + kChromium +
                          " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                          " --disable-background-networking --disable-component-update --disable-sync"
                          " --user-data-dir=" + Quoted(profile.path() + "/data") +
                          " --window-size=1400,1000 --virtual-time-budget=45000 " + Quoted(what) + " " +
                          Quoted(url) + " 2>" + Quoted(root + "/chromium.err");
    tagProgramOutput out = RunProgramCapture("/bin/sh", {"-c", command});
    EXPECT_EQ(out.status, 0) << ReadFileText(root + "/chromium.err");
    return out.out;
  }

  CTestDatabase database{"gbk", "page"};
  TempDir dir;
  std::string root;
  int port;
  int pagePort;
  std::string exe;
  CServiceSandbox sandbox;
};

TEST_F(StatusPageBrowser, TheRenderedPageShowsEveryTaskAndRunAndRunsNothingFromOutside) {
  for (const char* program : {kChromium, kChromeDriver}) {
    if (::access(program, X_OK) != 0) GTEST_SKIP() << "no " << program << " (scripts/install-deps.sh installs it)";
  }
  std::time_t now = std::time(nullptr);
  if (DateTimeAt(now).substr(11) >= "23:58") GTEST_SKIP() << "the daily task's moment would fall on the next day";
  const std::time_t due = now + 20;
  const std::string today = DateTimeAt(now).substr(0, 10);
  // A due moment an hour ago that no instance met: found missed at the start.
  const std::time_t missedDue = now - 3600;
  const std::string missedLast = DateTimeAt(missedDue - 86400).substr(0, 10);
  database.Exec(
      "insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('TASK_PORT','" + std::to_string(port) + "');\n"
      "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1');\n"
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,EXEC_MSG,SCRIPT,"
      "TASK_NAME,USE_FLAG) values "
      "('1','1',1,'" + DateTimeAt(due).substr(11) + "','" + DateTimeAt(due - 86400) + "','1','','/task/ok.php',"
      "'nightly','1'),"
      "('3','1',1,'00:00:01','" + today + " 00:00:01','1','','/task/fail.php','report','1'),"
      "('4','1',1,'00:00:01','" + today + " 00:00:01','1','','/task/sleep.php','sleeper','1'),"
      "('5','1',1,'" + DateTimeAt(missedDue).substr(11) + "','" + missedLast + " 00:00:00','1','','/task/ok.php',"
      "'archive','1'),"
      "('6','0',60,NULL,NULL,NULL,NULL,'/task/ok.php',\"" + kScriptName + "\",'1'),"
      "('7','0',120,NULL,NULL,NULL,NULL,'/task/ok.php','" + kImageName + "','1'),"
      "('8','1',1,'00:00:01','" + today + " 00:00:01','1','','/task/ok.php','备份数据库','1'),"
      "('9','1',1,'00:00:01','" + today + " 00:00:01','1','','/task/ok.php','disabled','0');");
  // Runs of the last day that an earlier instance recorded: successes and
  // failures of two tasks, and a run that timed out.
  using Clock = std::chrono::system_clock;
  const Clock::time_point start = Clock::from_time_t(now);
  std::size_t earlierOk = 0;
  std::size_t earlierFailed = 0;
  for (int hour = 22; hour >= 2; hour -= 2) {
    tagRunRecord r;
    r.TaskId = hour % 4 == 0 ? "3" : "8";
    r.TaskName = hour % 4 == 0 ? "report" : "备份数据库";
    r.Start = start - std::chrono::hours(hour);
    r.End = r.Start + std::chrono::minutes(hour % 4 == 0 ? 3 : 25);
    r.ExitCode = 0;
    r.Result = hour % 8 == 4 ? kRunFailed : kRunSucceeded;
    r.Reason = r.Result == kRunFailed ? "PHP Execute Error" : "";
    r.OutputHead = r.Result == kRunFailed ? "Warning: <b>mysql</b> gone away" : "+OK 1024 rows";
    r.OutputBytes = r.OutputHead.size();
    ++(r.Result == kRunFailed ? earlierFailed : earlierOk);
    ASSERT_TRUE(AppendRunRecord(RunHistoryDirectory(root + "/bin"), r));
  }
  tagRunRecord timedOut;
  timedOut.TaskId = "4";
  timedOut.TaskName = "sleeper";
  timedOut.Start = start - std::chrono::hours(11);
  timedOut.End = timedOut.Start + std::chrono::hours(1);
  timedOut.Signal = 9;
  timedOut.Result = kRunFailed;
  timedOut.Reason = "进程执行时间超时";
  ASSERT_TRUE(AppendRunRecord(RunHistoryDirectory(root + "/bin"), timedOut));

  ASSERT_EQ(Run({"-install"}).status, 0);
  ASSERT_EQ(Run({"-start"}).status, 0);

  // A scheduled success, a failure and a script run now, a run killed while
  // it runs, and the missed moment found at the start.
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return HasRecord("1", "ok"); }, 90000));
  CUdpTestClient client(port, 30);
  EXPECT_EQ(client.Ask("DB_BACKUP 3"), "+OK");
  EXPECT_EQ(client.Ask("DB_BACKUP 4"), "+OK");
  EXPECT_EQ(client.Ask("EXEC_HTTP_TASK /task/ok.php"), "+OK");
  const std::string pidFile = root + "/sleeper.pid";
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return !ReadFileText(pidFile).empty(); }, 60000));
  ASSERT_EQ(::kill(std::stoi(ReadFileText(pidFile)), SIGKILL), 0);
  ASSERT_TRUE(CServiceSandbox::WaitUntil(
      [&] { return HasRecord("4", "failed") && HasRecord("3", "failed") && HasRecord("", "ok"); }, 60000));
  ASSERT_TRUE(HasRecord("5", "missed"));

  // What the history holds, by the class its bar must have.
  std::map<std::string, std::size_t> expected;
  for (const Json::Value& r : History()) {
    std::string result = r["result"].asString();
    std::string look = result == "missed" ? "missed" : !r["signal"].isNull() ? "killed" : result;
    ++expected[look];
  }
  EXPECT_EQ(expected["ok"], earlierOk + 2);
  EXPECT_EQ(expected["failed"], earlierFailed + 1);
  EXPECT_EQ(expected["killed"], 2u);
  EXPECT_EQ(expected["missed"], 1u);

  const std::string url = "http://127.0.0.1:" + std::to_string(pagePort) + "/";
  const std::string dom = Browse("--dump-dom", url);
  ASSERT_NE(dom.find("<table id=\"tasks\">"), std::string::npos) << dom;
  // One row per enabled task, in the scheduler's order; none for the disabled one.
  std::vector<std::string> rows;
  std::regex row("<tr data-task=\"([^\"]*)\"");
  for (auto m = std::sregex_iterator(dom.begin(), dom.end(), row); m != std::sregex_iterator(); ++m) {
    rows.push_back((*m)[1]);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"1", "3", "4", "5", "8", "6", "7"}));
  // One bar per run of the last day, by its result.
  EXPECT_EQ(Count(dom, "class=\"run ok\""), expected["ok"]);
  EXPECT_EQ(Count(dom, "class=\"run failed\""), expected["failed"]);
  EXPECT_EQ(Count(dom, "class=\"run killed\""), expected["killed"]);
  EXPECT_EQ(Count(dom, "<path class=\"missed\""), expected["missed"]);
  EXPECT_NE(dom.find("<rect class=\"run killed\" tabindex=\"0\" data-task=\"4\""), std::string::npos);
  EXPECT_NE(dom.find("<path class=\"missed\" tabindex=\"0\" data-task=\"5\""), std::string::npos);
  // The next due moments are the scheduler's, with the zone's offset.
  EXPECT_NE(dom.find("<td class=\"schedule\">daily at " + DateTimeAt(due).substr(11) + "</td>"), std::string::npos);
  EXPECT_NE(dom.find("<td class=\"next\">" + DisplayLocalTime(Clock::from_time_t(due + 86400)) + "</td>"),
            std::string::npos);
  EXPECT_NE(dom.find("结果 killed：进程执行时间超时（信号 9）"), std::string::npos);
  // Hostile names are text; nothing ran from them, and the page's own script
  // is the only one (it ran: it refreshed the page once under the policy).
  EXPECT_NE(dom.find(std::string("<td class=\"name\">&lt;script&gt;document.body.setAttribute('data-pwned','1')"
                                 "&lt;/script&gt;</td>")),
            std::string::npos);
  EXPECT_NE(dom.find("<td class=\"name\">&lt;img src=x onerror=\"document.body.dataset.pwned=2\"&gt;</td>"),
            std::string::npos);
  EXPECT_NE(dom.find("<td class=\"name\">备份数据库</td>"), std::string::npos);
  std::string body = dom.substr(dom.find("<body"), dom.find('>', dom.find("<body")) - dom.find("<body"));
  EXPECT_EQ(body.find("data-pwned"), std::string::npos) << body;
  EXPECT_NE(body.find("data-refreshed=\"1\""), std::string::npos) << body;
  EXPECT_EQ(Count(dom, "<script"), 1u);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  // A failed run's reason in its row, its output escaped in the bar's details.
  EXPECT_NE(dom.find("badge failed\">failed</span> PHP Execute Error"), std::string::npos);
  EXPECT_NE(dom.find("bad &lt;things&gt; &amp; more"), std::string::npos);

  // The task's own page: its run with the captured output, escaped.
  const std::string runs = Browse("--dump-dom", url + "runs/3");
  EXPECT_NE(runs.find("<pre class=\"output\">bad &lt;things&gt; &amp; more</pre>"), std::string::npos) << runs;

  // Bars selected as a person does, with the mouse and the keyboard: the
  // panel shows the bar's details as text; the browser refused nothing.
  TempDir profile;
  tagProgramOutput driven =
      RunProgramCapture("/bin/sh", {"-c", std::string("/usr/bin/python3 ") + VR_DRIVE_PAGE + " " + Quoted(url) + " " +
                                              Quoted(profile.path() + "/data") + " 2>" + Quoted(root + "/drive.err")});
  ASSERT_EQ(driven.status, 0) << driven.out << ReadFileText(root + "/drive.err");
  Json::Value seen;
  {
    Json::CharReaderBuilder builder;
    std::istringstream in(driven.out);
    std::string errors;
    ASSERT_TRUE(Json::parseFromStream(builder, in, &seen, &errors)) << errors << driven.out;
  }
  EXPECT_TRUE(seen["hidden_at_start"].asBool()) << driven.out;
  const std::string clicked = seen["after_click"].asString();
  EXPECT_NE(clicked.find("任务 3 report"), std::string::npos) << clicked;
  EXPECT_NE(clicked.find("结果 failed：PHP Execute Error"), std::string::npos) << clicked;
  EXPECT_NE(clicked.find("Warning: <b>mysql</b> gone away"), std::string::npos) << clicked;
  EXPECT_NE(seen["clicked_class"].asString().find("selected"), std::string::npos) << driven.out;
  EXPECT_TRUE(seen["hidden_after_escape"].asBool()) << driven.out;
  EXPECT_NE(seen["after_focus"].asString().find("结果 killed"), std::string::npos) << driven.out;
  for (const Json::Value& message : seen["console"]) {
    EXPECT_EQ(message.asString().find("Content Security Policy"), std::string::npos) << message.asString();
  }

  // A screenshot with the page drawn on it.
  const std::string shot = root + "/page.png";
  Browse("--screenshot=" + shot, url);
  ASSERT_TRUE(FileExists(shot)) << ReadFileText(root + "/chromium.err");
  tagProgramOutput check = RunProgramCapture("/usr/bin/python3", {VR_SCREENSHOT_CHECK, shot});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  if (const char* keep = std::getenv("VR_KEEP_STATUS_PAGE_SCREENSHOT")) {
    std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
  }

  // A paused service says so.
  auto state = [&] {
    tagProgramOutput page = RunProgramCapture("/usr/bin/curl", {"-s", "--noproxy", "*", url});
    std::smatch m;
    return std::regex_search(page.out, m, std::regex("<dd id=\"state\">([^<]*)</dd>")) ? m[1].str() : std::string();
  };
  EXPECT_EQ(state(), "running");
  ASSERT_EQ(Run({"-pause"}).status, 0);
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return state() == "paused"; }, 60000));
  ASSERT_EQ(Run({"-continue"}).status, 0);
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return state() == "running"; }, 60000));
}

}  // namespace
