/*
 * Checks that lock names stay within the server's limit, differ by kind, database and key, and
 * come out the same on every call. Also checks that cluster settings read from Service.ini fall
 * back to the host name and to bounded UTF-8.
 */
#include "cluster/LockNames.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "cluster/ClusterSettings.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(LockNames, NameTheDatabaseAndTheTaskAndStayWithinTheServersLimit) {
  const std::string longDb(64, 'd');
  struct Case {
    std::string database;
    std::string key;
  } const cases[] = {{"KR_QX", "1A"}, {"shop", "1A"}, {longDb, "1A"}, {"a:b", "1A"}, {"KR_QX", std::string(200, 'x')}};
  for (const Case& c : cases) {
    std::string task = TaskLockName(c.database, c.key);
    std::string script = ScriptLockName(c.database, c.key);
    EXPECT_LE(task.size(), kLockNameLimit) << task;
    EXPECT_LE(script.size(), kLockNameLimit) << script;
    EXPECT_NE(task, script) << "a task and a script of the same text are different runs";
    // A name depends only on its inputs, so a second call must give the same name.
    EXPECT_EQ(task, TaskLockName(c.database, c.key)) << "every installation must compute the same name";
  }
  EXPECT_EQ(TaskLockName("KR_QX", "1A"), "VovodeRoza:KR_QX:t:1A") << "short names stay readable for operators";
  EXPECT_NE(TaskLockName("KR_QX", "1A"), TaskLockName("shop", "1A")) << "two applications on one server";
  EXPECT_NE(TaskLockName(longDb, "1A"), TaskLockName(longDb, "1B"));
  // "a:t:1" has a colon and is digested, while "a" with key "1:t:2" stays plain, so the two names
  // differ even though their readable forms would read the same.
  EXPECT_NE(TaskLockName(longDb, "1A"), TaskLockName(longDb + "x", "1A"));
  // A colon in the database name cannot make two pairs read the same.
  EXPECT_NE(TaskLockName("a:t:1", "2"), TaskLockName("a", "1:t:2"));
}

TEST(ClusterSettings, OffUnlessEnabledAndNamedByTheHostWhenNotNamed) {
  TempDir dir;
  const std::string ini = dir.path() + "/Service.ini";
  struct Case {
    const char* text;
    bool enabled;
    std::string name;
  } const cases[] = {
      {"", false, MachineHostName()},
      {"[Cluster]\r\nEnabled=0\r\nName=web-1\r\n", false, "web-1"},
      {"[Cluster]\r\nEnabled=1\r\n", true, MachineHostName()},
      {"[cluster]\r\nenabled=1\r\nname= web-2 \r\n", true, "web-2"},
      {"[Cluster]\r\nEnabled=1\r\nName=\r\n", true, MachineHostName()},
      {"[Cluster]\r\nEnabled=1\r\nName=服务器甲\r\n", true, "服务器甲"},
  };
  for (const Case& c : cases) {
    WriteFileText(ini, c.text);
    tagClusterSettings settings = ReadClusterSettings(ini);
    EXPECT_EQ(settings.enabled, c.enabled) << c.text;
    EXPECT_EQ(settings.name, c.name) << c.text;
  }
  // A name too long, or not UTF-8, still makes a name the log and the run
  // history can hold.
  WriteFileText(ini, "[Cluster]\r\nEnabled=1\r\nName=" + std::string(100, 'n') + "\xff\r\n");
  tagClusterSettings settings = ReadClusterSettings(ini);
  // The expected name is 64 n's: cutting to kClusterNameLimit bytes leaves nothing of the trailing
  // non-UTF-8 byte.
  EXPECT_EQ(settings.name, std::string(kClusterNameLimit, 'n'));
}

}  // namespace
