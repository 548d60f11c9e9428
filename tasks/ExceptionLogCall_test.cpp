/*
 * Tests the form encoding on letters, white space, reserved signs, multibyte UTF-8 and raw bytes.
 * It also runs the real exception-log call against a PHP script, written into a test folder, that
 * records what it receives and answers as told. The log lines of each call are checked through the
 * folder's log.
 */
#include "tasks/ExceptionLogCall.h"

#include <gtest/gtest.h>

#include "tasks/InterfaceUser.h"
#include "tasks/TaskTestSupport.h"

// The cases show white space encoded byte by byte (CR LF gives "++"); '&', '=' and '%' escaped;
// the three UTF-8 bytes of one Chinese character each escaped; and a NUL that survives because the
// string is built with an explicit length.
TEST(UrlEncode, KeepsLettersAndDigitsOnly) {
  struct Case {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"a b\tc\r\nd\v\f", "a+b+c++d++"},
      {"a&b=c%", "a%26b%3Dc%25"},
      {"中", "%E4%B8%AD"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlEncode(c.text), c.encoded) << c.text;
}

namespace {

class ExceptionLogCallTest : public ::testing::Test {
 protected:
  // Every test starts with a script that answers "+OK", and a test that needs another answer
  // rewrites it.
  void SetUp() override {
    environment.phpCommand = "/usr/bin/php";
    environment.webRoot = folder.root + "/webroot";
    environment.exceptionLogScript = folder.root + "/webroot/task/exception_log.php";
    credentials.Set("VovodeRoza", "0123456789abcdef0123456789abcdef");
    WriteScript("+OK");
  }
  // The script records its raw argument and the decoded message, then
  // answers `answer`.
  void WriteScript(const std::string& answer) {
    // The PHP body decodes its first argument with parse_str and appends the raw argument and the
    // decoded MSG, each on its own line, to the record file. It then echoes the answer, so a test
    // can compare what the call sent with what PHP decoded.
    folder.WritePhp("/task/exception_log.php",
                    "parse_str($argv[1], $q);\n"
                    "file_put_contents('" + Record() + "', $argv[1] . \"\\n\" . $q['MSG'] . \"\\n\", FILE_APPEND);\n"
                    "echo '" + answer + "';\n");
  }
  std::string Record() const { return folder.root + "/record.txt"; }

  CTaskTestFolder folder;
  tagTaskEnvironment environment;
  CInterfaceCredentials credentials;
};

}  // namespace

TEST_F(ExceptionLogCallTest, TheScriptReceivesTheFiveKeysAndTheDecodableMessage) {
  const std::string message = "定时任务（备份）执行失败，原因：a b&c=d。请进行检查确认。";
  CallExceptionLogScript(message, environment, &credentials);
  EXPECT_EQ(folder.Log(), std::vector<std::string>{"系统异常日志：" + message});
  // The first record line is the argument exactly as sent, and the second shows that PHP's
  // decoding gives back the original message, so the encoding round-trips through parse_str.
  EXPECT_EQ(ReadFileText(Record()), "TASK_ID=&USER_ID=VovodeRoza&PWD=0123456789abcdef0123456789abcdef&TYPE=1&MSG=" +
                                        UrlEncode(message) + "\n" + message + "\n");
}

TEST_F(ExceptionLogCallTest, FailuresOfTheCallAreLogged) {
  WriteScript("-ERR");
  CallExceptionLogScript("m1", environment, &credentials);
  // A PHP command path that does not exist makes the child process fail to start, which produces
  // the call-failed line carrying the creation error.
  environment.phpCommand = folder.root + "/no/php";
  CallExceptionLogScript("m2", environment, &credentials);
  // Each message is logged before the failure of its own call, so the two kinds of line alternate.
  std::vector<std::string> expected = {"系统异常日志：m1", "系统异常日志接口返回值错误：-ERR", "系统异常日志：m2",
                                       "系统异常日志接口调用失败：创建进程失败"};
  EXPECT_EQ(folder.Log(), expected);
}

TEST_F(ExceptionLogCallTest, WithoutASchedulerOnlyTheMessageIsLogged) {
  CallExceptionLogScript("no scheduler yet", environment, nullptr);
  EXPECT_EQ(folder.Log(), std::vector<std::string>{"系统异常日志：no scheduler yet"});
  // With no credentials the script is never run, so no record file appears.
  EXPECT_FALSE(FileExists(Record()));
}
