// The pieces of the control port that need neither the network nor the
// database: command splitting, the answers' wire form, the script-path check,
// the task number of RELOAD_TASK, and the failure path under DbLock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "control/CommandProtocol.h"
#include "control/ControlAnswers.h"
#include "control/DbLockedAnswer.h"
#include "control/ScriptPathCheck.h"
#include "control/TaskCommands.h"
#include "db/DbLock.h"
#include "tasks/TaskTestSupport.h"

// The table shows the split rule: the command ends at the first space and only it is upper-cased.
// A trailing space leaves empty arguments, and a second space stays in the arguments (" Id"). A
// leading space gives an empty command with the whole rest as arguments. CR and LF are not blanks,
// so "\r\n" stays part of the command.
TEST(ControlCommandLineTest, SplitsAtTheFirstBlankAndUpperCasesTheCommandOnly) {
  struct {
    const char* text;
    const char* command;
    const char* arguments;
  } cases[] = {
      {"reload_all_task", "RELOAD_ALL_TASK", ""},
      {"RELOAD_ALL_TASK ", "RELOAD_ALL_TASK", ""},
      {"RELOAD_ALL_TASK\r\n", "RELOAD_ALL_TASK\r\n", ""},
      {"Reload_Task 12 34", "RELOAD_TASK", "12 34"},
      {"DB_BACKUP  Id", "DB_BACKUP", " Id"},
      {" SYSLOG_3 1,2", "", "SYSLOG_3 1,2"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const tagCommandLine line = SplitCommand(c.text);
    EXPECT_EQ(line.command, c.command) << c.text;
    EXPECT_EQ(line.arguments, c.arguments) << c.text;
  }
  // An echo request is recognised only by the two bytes "1" and 0x01 at the very start, and
  // anything may follow. A lone "1", another second byte, or the two bytes swapped are not echo
  // requests.
  EXPECT_TRUE(IsEchoRequest("1\x01"));
  EXPECT_TRUE(IsEchoRequest("1\x01rest"));
  EXPECT_FALSE(IsEchoRequest("1"));
  EXPECT_FALSE(IsEchoRequest("1\x02"));
  EXPECT_FALSE(IsEchoRequest("\x01" "1"));
}

TEST(ControlAnswersTest, AnswersAreGbkAndAReceivedIdIsCopiedAsItCame) {
  EXPECT_EQ(WireText(answers::kOk), "+OK");
  // "-ERR 无效的命令" in GBK.
  EXPECT_EQ(WireText(answers::kInvalidCommand), "-ERR \xce\xde\xd0\xa7\xb5\xc4\xc3\xfc\xc1\xee");
  // The command name follows the converted text unchanged, as ASCII between parentheses.
  EXPECT_EQ(UpdateFailedAnswer("USER_PRIV_UPD"), "\xb8\xfc\xd0\xc2\xca\xfd\xbe\xdd\xbf\xe2\xca\xa7\xb0\xdc(USER_PRIV_UPD)");
  // UTF-8 bytes of an id stay UTF-8 between the GBK texts.
  const std::string utf8Id = "\xe4\xbb\xbb";  // 任 in UTF-8
  // The id is inserted byte for byte while only the fixed text goes through WireText, so the
  // answer mixes code pages.
  EXPECT_EQ(TaskNotFoundAnswer(utf8Id), WireText("查询不到ID为（") + utf8Id + WireText("）的任务"));
  // A leading space in the id is kept, not trimmed.
  EXPECT_EQ(TaskNotFoundAnswer(" x"), WireText("查询不到ID为（ x）的任务"));
}

// The cases show that parsing skips leading blanks, takes one sign, stops at the first non-digit
// and gives 0 when no digit comes first. Values beyond 32 bits are clamped to the int32 limits, so
// "99999999999" becomes 2147483647 instead of wrapping.
TEST(ReloadTaskNumberTest, ReadsTheLeadingDecimalNumberWithinThirtyTwoBits) {
  struct {
    const char* arguments;
    std::int32_t number;
  } cases[] = {
      {"12", 12}, {"12 34", 12}, {"  -5x", -5}, {"+7", 7}, {"abc", 0}, {"", 0},
      {"99999999999", 2147483647}, {"-99999999999", -2147483648LL},
  };
  for (const auto& c : cases) EXPECT_EQ(ReloadTaskNumber(c.arguments), c.number) << c.arguments;
}

// The folder lays out scripts under the web root and a file outside it. It adds a sibling
// directory whose name starts with the web root's name, symlinks that lead inside and outside, and
// upload-like files, so every verdict has a real file behind it.
TEST(ScriptPathCheckTest, OnlyFilesBelowTheWebRootAreAccepted) {
  CTaskTestFolder folder;
  const std::string webRoot = folder.root + "/webroot";
  folder.WritePhp("/task/ok.php", "echo '+OK';");
  folder.WritePhp("/task/a b.php", "echo '+OK';");
  WriteFileText(folder.root + "/outside.php", "<?php echo 1;");
  // "_sibling/x.php" appended to the web root as text would name an existing file. Its NotRooted
  // verdict shows the path must start with '/' and is not joined as a plain string prefix.
  MakeDirs(folder.root + "/webroot_sibling");
  WriteFileText(folder.root + "/webroot_sibling/x.php", "<?php echo 1;");
  // link.php leads outside the web root and must give NoSuchFile, while inner.php leads inside and
  // is accepted, so a symlink is judged by its target.
  ASSERT_EQ(symlink((folder.root + "/outside.php").c_str(), (webRoot + "/task/link.php").c_str()), 0);
  ASSERT_EQ(symlink((webRoot + "/task/ok.php").c_str(), (webRoot + "/task/inner.php").c_str()), 0);
  // Uploads: PHP code in an image, a text file, a directory named like a script.
  MakeDirs(webRoot + "/upload");
  WriteFileText(webRoot + "/upload/pic.jpg", "<?php echo 'ran';");
  WriteFileText(webRoot + "/task/big.txt", "text");
  WriteFileText(webRoot + "/task/UPPER.PHP", "<?php echo '+OK';");
  // A directory with a .php name is expected as NoSuchFile: only regular files count.
  MakeDirs(webRoot + "/task/dir.php");
  // pic.php has a script name but leads to a .jpg and must give NotPhpScript, so the extension is
  // judged on the resolved target.
  ASSERT_EQ(symlink((webRoot + "/upload/pic.jpg").c_str(), (webRoot + "/task/pic.php").c_str()), 0);

  struct {
    std::string path;
    ScriptPathVerdict verdict;
  } cases[] = {
      {"/task/ok.php", ScriptPathVerdict::Accepted},
      {"//task/ok.php", ScriptPathVerdict::Accepted},
      {"/task/a b.php", ScriptPathVerdict::Accepted},
      {"/task/inner.php", ScriptPathVerdict::Accepted},
      {"/task/UPPER.PHP", ScriptPathVerdict::Accepted},
      {"/upload/pic.jpg", ScriptPathVerdict::NotPhpScript},
      {"/task/big.txt", ScriptPathVerdict::NotPhpScript},
      {"/task/ok.php.txt", ScriptPathVerdict::NotPhpScript},
      {"/task/ok.php/", ScriptPathVerdict::NotPhpScript},
      {"/task/ok.ph", ScriptPathVerdict::NotPhpScript},
      {"/task/pic.php", ScriptPathVerdict::NotPhpScript},
      {"/task/dir.php", ScriptPathVerdict::NoSuchFile},
      {"task/ok.php", ScriptPathVerdict::NotRooted},
      {"_sibling/x.php", ScriptPathVerdict::NotRooted},
      {"/../outside.php", ScriptPathVerdict::ParentStep},
      {"/task/../../outside.php", ScriptPathVerdict::ParentStep},
      {"/task/ok.php\" -r \"echo 1;", ScriptPathVerdict::BadCharacter},
      {"/task/ok.php' x", ScriptPathVerdict::BadCharacter},
      {"/task/ok.php\n", ScriptPathVerdict::BadCharacter},
      {"/task/ok.php\x7f", ScriptPathVerdict::BadCharacter},
      {std::string("/task/ok.php\0.txt", 17), ScriptPathVerdict::BadCharacter},
      {"/task/link.php", ScriptPathVerdict::NoSuchFile},
      {"/task/missing.php", ScriptPathVerdict::NoSuchFile},
      {"/task", ScriptPathVerdict::NotPhpScript},
      {"/", ScriptPathVerdict::NotPhpScript},
  };
  // The cases also show that the extension is compared without regard to case (UPPER.PHP). A name
  // with the wrong ending is NotPhpScript even when no such file exists (ok.php.txt). An embedded
  // NUL byte, built with an explicit length of 17, is a bad character.
  for (const auto& c : cases) EXPECT_EQ(CheckScriptPath(webRoot, c.path), c.verdict) << c.path;
  // A web root that does not exist turns every path into NoSuchFile.
  EXPECT_EQ(CheckScriptPath(folder.root + "/no-such-root", "/task/ok.php"), ScriptPathVerdict::NoSuchFile);
}

// The handler throws, and three results are checked. The answer is the given failure text in wire
// form, a single log line joins the label and the exception message with a full-width colon, and
// DbLock is free afterwards.
TEST(DbLockedAnswerTest, AnExceptionReleasesTheLockIsLoggedAndAnswered) {
  CTaskTestFolder folder;
  const std::string answer = AnswerUnderDbLock("UpdateUserPriv Lock MySQL异常", answers::kDbFailure,
                                               []() -> std::string { throw std::runtime_error("连接丢失"); });
  EXPECT_EQ(answer, WireText("-ERR 数据库操作异常"));
  const auto log = folder.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "UpdateUserPriv Lock MySQL异常：连接丢失");
  bool free = false;
  // The probe runs on another thread, so a lock still held by the test thread would make try_lock
  // fail.
  std::thread other([&] {
    free = DbLock.try_lock();
    if (free) DbLock.unlock();
  });
  other.join();
  EXPECT_TRUE(free);

  // Without an exception the handler's own answer goes back, under the lock.
  const std::string ok = AnswerUnderDbLock("UpdateOrg Lock MySQL异常", answers::kDbFailureSeeLog, [] {
    // Another thread cannot take DbLock while the handler runs, which shows the handler runs with
    // the lock held.
    std::thread probe([] { EXPECT_FALSE(DbLock.try_lock()); });
    probe.join();
    return std::string("+OK");
  });
  // The handler's own answer comes back unchanged, and the failure text given to AnswerUnderDbLock
  // goes unused.
  EXPECT_EQ(ok, "+OK");
}
