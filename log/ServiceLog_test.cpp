/*
 * Google Test cases for the service and exception logs and for GetErrorText. A fixture points the
 * log at a fresh <tmp>/rado/bin and reads the files back. The cases check the path chosen for each
 * layout, the time stamp and line end, the escaping of control bytes, the cut at capacity, whole
 * lines from concurrent threads, the fallback to the exception log, and the file modes.
 */
#include "log/ServiceLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <thread>
#include <vector>

#include "log/ErrorText.h"
#include "tests/support/TestSupport.h"

namespace {

// An installation folder <root>/bin for the executable, with or without
// <root>/logs.
class ServiceLogTest : public ::testing::Test {
 protected:
  // Each test gets its own executable directory, and the service name is set again because the log
  // settings are process-wide and an earlier test may have changed them.
  void SetUp() override {
    root = dir.path() + "/rado";
    bin = root + "/bin";
    MakeDirs(bin);
    SetLogExecutableDir(bin);
    SetLogServiceName("Tessel_Task");
  }
  // An empty executable directory leaves ServiceLogPath empty, so nothing written after a test
  // lands in its folder.
  void TearDown() override {
    SetLogExecutableDir("");
    SetLogServiceName("Tessel_Task");
  }
  TempDir dir;
  std::string root;
  std::string bin;
};

}  // namespace

TEST_F(ServiceLogTest, PathFollowsTheInstallationLayout) {
  EXPECT_EQ(ServiceLogPath(), bin + "/Tessel_Task.log");
  // The path is worked out again on every call, so creating <root>/logs moves the log there at
  // once.
  MakeDirs(root + "/logs");
  EXPECT_EQ(ServiceLogPath(), root + "/logs/Tessel_Task.log");
  SetLogServiceName("Other_Name");
  EXPECT_EQ(ServiceLogPath(), root + "/logs/Other_Name.log");
  EXPECT_EQ(ExceptionLogPath(), bin + "/VovodeRozaException.log");

  // An executable whose installation root would be "" or one character long
  // writes nothing.
  for (const char* exeDir : {"/bin", "/a", "", "bin"}) {
    // Each of these leaves an installation root that is empty or one character long.
    SetLogExecutableDir(exeDir);
    EXPECT_EQ(ServiceLogPath(), "") << exeDir;
  }
  // "/ab" is long enough to count, and with no "/ab/logs" the log falls back beside the
  // executable.
  SetLogExecutableDir("/ab/bin");
  EXPECT_EQ(ServiceLogPath(), "/ab/bin/Other_Name.log");
}

TEST_F(ServiceLogTest, LinesCarryTimeStampAndEndInCrLfOnce) {
  MakeDirs(root + "/logs");
  WriteLog(1024, "task %s run now", "12");
  WriteLog(1024, "ends in LF\n");
  WriteLog(1024, "ends in CR LF\r\n");
  WriteLog(1024, "%s", "");
  std::string text = ReadFileText(root + "/logs/Tessel_Task.log");
  // The LF-ended message keeps its lone LF, the CR LF one gets no second line end, and the empty
  // message still gives the time stamp, its blank and CR LF.
  std::regex shape(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d task 12 run now\r\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ends in LF\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ends in CR LF\r\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \r\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

TEST_F(ServiceLogTest, EveryMessageIsOneLineWhateverItEmbeds) {
  MakeDirs(root + "/logs");
  std::string path = root + "/logs/Tessel_Task.log";
  // Line ends inside a message are escaped, so a quoted value cannot start a line with a time
  // stamp of its own. Only a line end at the very end stays, so "two\r\n\r\n" keeps its last CR LF
  // and escapes the one before.
  struct Case {
    std::string message;
    std::string written;  // after the time stamp and its blank
  } cases[] = {
      // A database error text that quotes a received value holding CR LF.
      {"UpdateOrg(Incorrect value 'x\r\n2026-12-12 00:00:00 服务已停止(Tessel_Task)')",
       "UpdateOrg(Incorrect value 'x\\r\\n2026-12-12 00:00:00 服务已停止(Tessel_Task)')\r\n"},
      {"a\nb\rc", "a\\nb\\rc\r\n"},
      {"tab\there", "tab\\there\r\n"},
      {"esc\x1B[31m, del\x7F, bell\a", "esc\\x1B[31m, del\\x7F, bell\\x07\r\n"},
      // Only the message's own line end stays.
      {"ends in CR LF\r\n", "ends in CR LF\r\n"},
      {"ends in LF\n", "ends in LF\n"},
      {"two\r\n\r\n", "two\\r\\n\r\n"},
      {"ends in CR\r", "ends in CR\\r\r\n"},
      {"\r\n", "\r\n"},
      // Characters of UTF-8 and GBK text, and backslashes, are written as they are.
      {"中文 \xD5\xFD\xD4\xDA C:\\dir", "中文 \xD5\xFD\xD4\xDA C:\\dir\r\n"},
  };
  for (const Case& c : cases) {
    unlink(path.c_str());
    WriteLog(1024, "%s", c.message.c_str());
    std::string text = ReadFileText(path);
    ASSERT_TRUE(std::regex_search(text, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "))) << text;
    // Twenty characters are the nineteen of the time stamp plus its blank.
    EXPECT_EQ(text.substr(20), c.written) << c.message;
  }
  // A NUL byte formatted into a message is escaped as well.
  unlink(path.c_str());
  // %c puts the NUL into the formatted buffer, and the message is taken to its formatted length
  // rather than cut at the NUL.
  WriteLog(1024, "%s|%c|%s", "a", '\0', "b");
  EXPECT_EQ(ReadFileText(path).substr(20), "a|\\x00|b\r\n");
}

TEST_F(ServiceLogTest, MessagesAreCutToTheirCapacityAtACharacterBoundary) {
  MakeDirs(root + "/logs");
  std::string path = root + "/logs/Tessel_Task.log";
  const std::string longText(3000, 'x');
  struct Case {
    unsigned capacity;
    std::string message;
    std::string expected;
  } cases[] = {
      {0, longText, std::string(1023, 'x')},          // 0 means 1024
      {64, longText, std::string(63, 'x')},
      {8, "ab中文字", "ab中"},                          // 7 bytes fit: "ab" + one 3-byte character
      {9, "ab中文字", "ab中文"},                        // 8 bytes fit exactly
      {5012, "短消息", "短消息"},
  };
  // Capacity counts the NUL, so 64 leaves 63 bytes. With 8, seven bytes fit: "ab" and 中 take five
  // and 文 would reach eight, so the cut falls after 中 and not inside 文.
  for (const Case& c : cases) {
    unlink(path.c_str());
    WriteLog(c.capacity, "%s", c.message.c_str());
    auto lines = ReadLogMessages(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.expected) << "capacity " << c.capacity;
  }
}

// The payload's length and letter depend on the thread, so a torn or interleaved line would not
// match the thread its prefix names; the count per thread shows that no line was lost.
TEST_F(ServiceLogTest, ConcurrentWritersProduceWholeLines) {
  MakeDirs(root + "/logs");
  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::string payload(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) WriteLog(5012, "T%d-%03d %s", t, i, payload.c_str());
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = ReadLogMessages(root + "/logs/Tessel_Task.log");
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> seen(kThreads, 0);
  for (const std::string& line : lines) {
    ASSERT_EQ(line[0], 'T') << line;
    int t = line[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // The three-digit index is copied from the line itself; only the prefix and payload are
    // checked.
    EXPECT_EQ(line, "T" + std::to_string(t) + "-" + line.substr(3, 3) + " " +
                        std::string(200 + t * 37, static_cast<char>('a' + t)));
    ++seen[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], kLines);
}

TEST_F(ServiceLogTest, ALockedLogFileGoesToTheExceptionLog) {
  MakeDirs(root + "/logs");
  std::string path = root + "/logs/Tessel_Task.log";
  // A flock on this separate open file description conflicts with the logger's own lock even
  // within one process. This same thread still holds it, so WriteLog has to give up rather than
  // wait, or the test would hang.
  int holder = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  WriteLog(1024, "first");
  WriteLog(1024, "second");
  close(holder);
  WriteLog(1024, "third");

  // Once the holder is closed, only "third" reaches the file; each refused line left its own
  // exception entry.
  EXPECT_EQ(ReadLogMessages(path), (std::vector<std::string>{"third"}));
  auto exceptions = ReadLogMessages(bin + "/VovodeRozaException.log");
  ASSERT_EQ(exceptions.size(), 2u);
  std::string expected = "Open Log File Failed: " + path + ": the file is locked by another process";
  EXPECT_EQ(exceptions[0], expected);
  EXPECT_EQ(exceptions[1], expected);
}

TEST_F(ServiceLogTest, AnUnopenableLogNamesTheFileAndTheCause) {
  // <root>/logs exists but is a file, not a directory: the log cannot be made.
  WriteFileText(root + "/logs", "not a directory");
  WriteLog(1024, "lost");
  auto exceptions = ReadLogMessages(bin + "/VovodeRozaException.log");
  ASSERT_FALSE(exceptions.empty());
  EXPECT_EQ(exceptions[0], "Open Log File Failed: " + root + "/logs/Tessel_Task.log: Not a directory");
}

TEST_F(ServiceLogTest, ExceptionLogAlwaysAddsCrLfAndFailsSilently) {
  // The exception log escapes even a trailing LF and always adds CR LF.
  WriteExceptionLog("text ending in LF\n");
  std::string text = ReadFileText(bin + "/VovodeRozaException.log");
  // A line of its own, whatever the text holds.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d text ending in LF\\\\n\r\n")))
      << text;
  // The exception log's directory is missing; the write must return quietly and must not create
  // it.
  SetLogExecutableDir(dir.path() + "/missing/bin");
  WriteExceptionLog("nowhere to go");  // must simply return
  EXPECT_FALSE(FileExists(dir.path() + "/missing"));
}

TEST_F(ServiceLogTest, LogFilesAreMadeForTheOwnerAndItsGroupOnly) {
  MakeDirs(root + "/logs");
  mode_t previous = umask(0);  // the mode asked for, not the one a umask leaves
  WriteLog(1024, "service line");
  WriteExceptionLog("exception line");
  umask(previous);
  for (const std::string& path : {root + "/logs/Tessel_Task.log", bin + "/VovodeRozaException.log"}) {
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    // Both files are made 0640: read and write for the owner, read for its group.
    EXPECT_EQ(info.st_mode & 0777, 0640u) << path;
  }
}

TEST(ErrorText, TextsOfErrnoAndServiceCodes) {
  // GetErrorText(0) reads the current errno, so this failing open sets it to ENOENT first. An
  // unknown code gives empty text.
  ASSERT_EQ(open("/nonexistent/file", O_RDONLY), -1);
  EXPECT_EQ(GetErrorText(0), "No such file or directory");
  EXPECT_EQ(GetErrorText(EACCES), "Permission denied");
  EXPECT_EQ(GetErrorText(99999), "");
  EXPECT_EQ(GetErrorText(1060), "No service of this name is installed.");
}
