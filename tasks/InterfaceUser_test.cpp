/*
 * Runs the interface-user functions against a test database once for each of the gbk and utf8mb4
 * charsets. The tests check the stored passwords, the published credentials and the log lines; one
 * more test checks the password draw without a database. Each test connects in SetUp, and the test
 * folder collects the service log.
 */
#include "tasks/InterfaceUser.h"

#include <gtest/gtest.h>

#include <regex>

#include "db/DbConnection.h"
#include "tasks/TaskTestSupport.h"
#include "tests/support/TestDatabase.h"
#include "util/Md5.h"

namespace {

std::string DoubleDigest(const std::string& text) {
  CMD5 md5;
  return md5.MD5hex(md5.MD5hex(text));
}

class InterfaceUserTest : public ::testing::TestWithParam<const char*> {
 protected:
  // `db` is declared after `settings` and `codePage`, so both exist when it is built. `settings`
  // is filled here, before Connect.
  void SetUp() override {
    settings = database.Settings();
    ASSERT_TRUE(db.Connect(settings));
  }
  std::string Stored(const char* user) {
    // Reads the stored password straight from the table, outside the code under test.
    return database.Value(std::string("select PASSWORD from EXT_USER where USER_ID='") + user + "'");
  }

  CTaskTestFolder folder;
  CTestDatabase database{GetParam()};
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
  CInterfaceCredentials credentials;
};

}  // namespace

TEST_P(InterfaceUserTest, ReadsTheUserAndDigestsItsPasswordTwice) {
  database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1')");
  EXPECT_EQ(ReloadExtUser(db, credentials), 1);
  EXPECT_EQ(credentials.UserId(), "VovodeRoza");
  EXPECT_EQ(credentials.Password(), DoubleDigest("secret"));
  EXPECT_EQ(Stored("VovodeRoza"), "secret");
  EXPECT_TRUE(folder.Log().empty());
}

TEST_P(InterfaceUserTest, ADefaultPasswordIsRenewedOnceAndReadAgain) {
  database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','factory','1')");
  // Passing the double digest of "factory" as the mark makes that stored text count as the
  // default.
  EXPECT_EQ(ReloadExtUser(db, credentials, DoubleDigest("factory")), 1);
  std::string renewed = Stored("VovodeRoza");
  // A renewed password is an MD5 in lowercase hexadecimal, 32 characters long.
  EXPECT_TRUE(std::regex_match(renewed, std::regex("[0-9a-f]{32}"))) << renewed;
  EXPECT_EQ(credentials.Password(), DoubleDigest(renewed));
  // A second read finds no default and changes nothing.
  EXPECT_EQ(ReloadExtUser(db, credentials, DoubleDigest("factory")), 1);
  // The second reload digests the renewed password, finds no match with the mark and stores
  // nothing.
  EXPECT_EQ(Stored("VovodeRoza"), renewed);

  // SmsRemind's default is stored as the mark itself, because its check compares the stored text
  // directly.
  database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('SmsRemind','" +
                std::string(kSmsRemindDefaultMark) + "','1')");
  EXPECT_EQ(CheckSmsRemindUser(db), 1);
  std::string sms = Stored("SmsRemind");
  EXPECT_TRUE(std::regex_match(sms, std::regex("[0-9a-f]{32}"))) << sms;
  // The two renewals use different constants, so their passwords differ even within the same
  // second.
  EXPECT_NE(sms, renewed);
  EXPECT_TRUE(folder.Log().empty());
}

TEST_P(InterfaceUserTest, MissingDisabledOrUnreadableUsersFail) {
  credentials.Set("before", "before");
  // USE_FLAG '0' keeps the reload's condition from matching, so it logs "not found". SmsRemind was
  // never inserted, so its check logs the same line.
  database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','x','0')");
  EXPECT_EQ(ReloadExtUser(db, credentials), 0);
  EXPECT_EQ(CheckSmsRemindUser(db), 0);
  // Once the table is dropped, Select itself fails, and the server's error text is logged inside
  // the query-error line.
  database.Exec("drop table EXT_USER");
  EXPECT_EQ(ReloadExtUser(db, credentials), 0);
  // The credentials set before stay unchanged through all three failures.
  EXPECT_EQ(credentials.Password(), "before");
  auto log = folder.Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "未查询到接口用户");
  EXPECT_EQ(log[1], "未查询到接口用户");
  EXPECT_EQ(log[2], "查询接口用户错误(Table '" + database.name() + ".EXT_USER' doesn't exist)");
}

TEST_P(InterfaceUserTest, ARefusedRenewalKeepsTheDefaultAndGoesOn) {
  // The trigger signals SQLSTATE 45000 with "no rights" before any update of EXT_USER, so the
  // renewal is refused.
  database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','factory','1');\n"
                "create trigger NO_UPDATE before update on EXT_USER for each row "
                "signal sqlstate '45000' set message_text='no rights'");
  EXPECT_EQ(ReloadExtUser(db, credentials, DoubleDigest("factory")), 1);
  // The credentials keep the default digest, the reload still returns 1, and only the update error
  // is logged.
  EXPECT_EQ(credentials.Password(), DoubleDigest("factory"));
  EXPECT_EQ(Stored("VovodeRoza"), "factory");
  EXPECT_EQ(folder.Log(), std::vector<std::string>{"更新接口用户错误(no rights)"});
}

// Every TEST_P above runs twice, once per charset.
INSTANTIATE_TEST_SUITE_P(Charsets, InterfaceUserTest, ::testing::Values("gbk", "utf8mb4"));

TEST(InterfaceUser, RenewalsWithinOneSecondGiveTheSamePassword) {
  // The draw is seeded with the time alone, so the same second gives the same password, while a
  // different second or constant changes it.
  EXPECT_EQ(NewInterfacePassword("DedizaDedo_QZ", 1765500000), NewInterfacePassword("DedizaDedo_QZ", 1765500000));
  EXPECT_NE(NewInterfacePassword("DedizaDedo_QZ", 1765500000), NewInterfacePassword("DedizaDedo_QZ", 1765500001));
  EXPECT_NE(NewInterfacePassword("DedizaDedo_QZ", 1765500000), NewInterfacePassword("DoroRuvez_QZ", 1765500000));
  // The seed text is "<r>+<constant>*2000+<t>" with r the first draw seeded with t.
  int r = DrawSeededRandom(1765500000u);
  EXPECT_GE(r, 0);
  EXPECT_LE(r, 32767);
  // Building the seed text by hand pins its format: the draw, the constant, "*2000+" and the time,
  // joined as shown.
  EXPECT_EQ(NewInterfacePassword("DedizaDedo_QZ", 1765500000),
            CMD5().MD5hex(std::to_string(r) + "+DedizaDedo_QZ*2000+1765500000"));
}
