// The control port's gate and its settings: which senders and datagrams are
// served, the per-second count, the once-a-minute log rule, and the
// [Control] section of Service.ini.
#include "control/DatagramGate.h"

#include <gtest/gtest.h>

#include "control/ControlAnswers.h"
#include "control/RefusalLimit.h"
#include "tasks/TaskTestSupport.h"

namespace {

// Text that does not parse yields a default tagIpAddress, so a mistyped case gets a wrong address
// instead of stopping the test.
tagIpAddress Ip(const char* text) { return ParseIpAddress(text).value_or(tagIpAddress{}); }

// Shows each parsed range as "base/prefix" followed by a space, and hands back the reported bad
// entry through the optional out-parameter.
std::string Ranges(std::string_view text, std::string* badEntry = nullptr) {
  std::vector<tagAddressRange> ranges;
  std::string bad;
  ParseAddressRanges(text, ranges, bad);
  if (badEntry != nullptr) *badEntry = bad;
  std::string shown;
  for (const auto& r : ranges) shown += IpAddressText(r.base) + "/" + std::to_string(r.prefixLength) + " ";
  return shown;
}

// The times are steady_clock points counted from the clock's epoch. At(1000) and At(1999)
// therefore fall in the same whole second, and At(2000) starts the next, as the gate counts them.
CDatagramGate::TimePoint At(long long milliseconds) {
  return CDatagramGate::TimePoint(std::chrono::milliseconds(milliseconds));
}

}  // namespace

TEST(AddressRangeTest, ListsAreReadAndMatched) {
  struct {
    const char* text;
    const char* ranges;
    const char* badEntry;
  } lists[] = {
      {"127.0.0.1", "127.0.0.1/32 ", ""},
      {" 10.0.0.0/8,192.168.1.7/24 ;::1\t fd00::/8 ", "10.0.0.0/8 192.168.1.7/24 ::1/128 fd00::/8 ", ""},
      {"::ffff:10.1.2.3", "10.1.2.3/32 ", ""},
      {"10.0.0.0/33, 1.2.3.4", "1.2.3.4/32 ", "10.0.0.0/33"},
      {"host.example, ::/129, 1.2.3.4/x, 1.2.3.4/", "", "host.example"},
      {"1.2.3.4/-1 ::1", "::1/128 ", "1.2.3.4/-1"},
      {"", "", ""},
  };
  for (const auto& l : lists) {
    std::string bad;
    EXPECT_EQ(Ranges(l.text, &bad), l.ranges) << l.text;
    EXPECT_EQ(bad, l.badEntry) << l.text;
  }

  struct {
    const char* range;
    const char* address;
    bool contained;
  } matches[] = {
      {"10.0.0.0/8", "10.255.1.2", true},      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.7/24", "192.168.1.200", true}, {"192.168.1.0/25", "192.168.1.128", false},
      {"192.168.1.0/31", "192.168.1.1", true}, {"0.0.0.0/0", "8.8.8.8", true},
      {"0.0.0.0/0", "::1", false},             {"127.0.0.1", "127.0.0.2", false},
      {"fd00::/8", "fdff::1", true},           {"fd00::/8", "fe80::1", false},
      {"::1", "::1", true},                    {"::1", "127.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
  };
  for (const auto& m : matches) {
    std::vector<tagAddressRange> ranges;
    std::string bad;
    // at(0) throws instead of reading an empty list if parsing yielded no range.
    ASSERT_TRUE(ParseAddressRanges(m.range, ranges, bad)) << m.range;
    EXPECT_EQ(ranges.at(0).Contains(Ip(m.address)), m.contained) << m.range << " " << m.address;
  }
}

TEST(DatagramGateTest, DropsWhatMustNotBeServed) {
  tagControlSettings settings;
  settings.allowEveryone = false;
  std::string bad;
  ASSERT_TRUE(ParseAddressRanges("127.0.0.0/8 10.0.0.0/8 192.168.9.9", settings.allowFrom, bad));
  CDatagramGate gate(settings);
  gate.SetListener(4710, {Ip("192.168.9.9"), Ip("fe80::1")});

  struct {
    const char* sender;
    int port;
    std::string text;
    DatagramVerdict verdict;
  } cases[] = {
      {"127.0.0.1", 50000, "RELOAD_ALL_TASK", DatagramVerdict::Serve},
      {"10.1.1.1", 50000, "1\x01" "echo", DatagramVerdict::Serve},
      {"172.16.0.1", 50000, "RELOAD_ALL_TASK", DatagramVerdict::NotAllowed},
      {"::1", 50000, "RELOAD_ALL_TASK", DatagramVerdict::NotAllowed},
      {"127.0.0.1", 4710, "X", DatagramVerdict::OwnAddress},
      {"127.8.0.1", 4710, "X", DatagramVerdict::OwnAddress},
      {"192.168.9.9", 4710, "X", DatagramVerdict::OwnAddress},
      {"10.1.1.1", 4710, "X", DatagramVerdict::Serve},  // another host's port of that number
      {"10.1.1.1", 4710, "1\x01" "echo", DatagramVerdict::Answer},
      {"10.1.1.1", 50000, "+OK", DatagramVerdict::Answer},
      {"10.1.1.1", 50000, "+OKAY", DatagramVerdict::Answer},
      {"10.1.1.1", 50000, WireText("-ERR 无效的命令"), DatagramVerdict::Answer},
      {"10.1.1.1", 50000, WireText("参数不正确"), DatagramVerdict::Answer},
      {"10.1.1.1", 50000, WireText("更新数据库失败(SYSLOG_3)"), DatagramVerdict::Answer},
      {"10.1.1.1", 50000, WireText("该任务正在执行中，不能重复执行"), DatagramVerdict::Answer},
      {"10.1.1.1", 50000, WireText(answers::kTaskNotCreated), DatagramVerdict::Answer},
      {"10.1.1.1", 50000, TaskNotFoundAnswer("x"), DatagramVerdict::Answer},
      {"10.1.1.1", 50000, "-ERR", DatagramVerdict::Serve},
      {"10.1.1.1", 50000, "+O", DatagramVerdict::Serve},
  };
  // Every case runs at time 0 under the default flood limit (200 in the settings test), which
  // these few datagrams per sender stay below. "+OKAY" is an answer because only the beginning is
  // compared, while "-ERR" without its space and "+O" match no beginning and are served.
  for (const auto& c : cases) {
    EXPECT_EQ(gate.Admit(Ip(c.sender), c.port, c.text, At(0)), c.verdict) << c.sender << ":" << c.port << " " << c.text;
  }

  // Default settings allow everyone, IPv6 senders included.
  tagControlSettings everyone;
  CDatagramGate open(everyone);
  open.SetListener(4710, {});
  EXPECT_EQ(open.Admit(Ip("203.0.113.5"), 1234, "RELOAD_TASK 1", At(0)), DatagramVerdict::Serve);
  EXPECT_EQ(open.Admit(Ip("2001:db8::5"), 1234, "RELOAD_TASK 1", At(0)), DatagramVerdict::Serve);
}

TEST(DatagramGateTest, CountsEachSenderAddressPerSecond) {
  tagControlSettings settings;
  settings.maxDatagramsPerSecond = 3;
  CDatagramGate gate(settings);
  gate.SetListener(4710, {});
  const tagIpAddress a = Ip("10.0.0.1");
  const tagIpAddress b = Ip("10.0.0.2");
  std::string verdicts;
  auto admit = [&](const tagIpAddress& sender, int port, long long ms) {
    verdicts += gate.Admit(sender, port, "X", At(ms)) == DatagramVerdict::Serve ? 'S' : 'F';
  };
  // The sender's port does not matter: the address is counted.
  for (int i = 0; i < 5; ++i) admit(a, 1000 + i, 1000 + i);
  admit(b, 1000, 1500);
  admit(a, 1000, 1999);
  admit(a, 1000, 2000);
  admit(a, 1000, 2001);
  // With a limit of 3, a at 1000 to 1004 ms gives S S S F F. b at 1500 ms has its own count and
  // gives S. a at 1999 ms is still in that second and gives F, then 2000 and 2001 ms start a new
  // second and give S S.
  EXPECT_EQ(verdicts, "SSSFFSFSS");
}

TEST(DatagramGateTest, RefusalsAreLoggedOnceAMinutePerSenderAndKind) {
  // No SetListener call is made: ShouldLog does not depend on the listener.
  CDatagramGate gate(tagControlSettings{});
  const tagIpAddress a = Ip("10.0.0.1");
  std::string logged;
  auto log = [&](DatagramVerdict verdict, const tagIpAddress& sender, long long seconds) {
    logged += gate.ShouldLog(verdict, sender, At(seconds * 1000)) ? '1' : '0';
  };
  log(DatagramVerdict::Answer, a, 0);
  log(DatagramVerdict::Answer, a, 59);
  log(DatagramVerdict::OwnAddress, a, 59);
  log(DatagramVerdict::Answer, Ip("10.0.0.2"), 59);
  log(DatagramVerdict::Answer, a, 60);
  log(DatagramVerdict::Answer, a, 100);
  // The trace is 0 s logged, 59 s within the minute not, another kind logged, another sender
  // logged, 60 s exactly a minute later logged, and 100 s only 40 s after that not.
  EXPECT_EQ(logged, "101110");
}

TEST(DatagramGateTest, ManySendersKeepTheMemoryBounded) {
  tagControlSettings settings;
  settings.maxDatagramsPerSecond = 1;
  CDatagramGate gate(settings);
  gate.SetListener(4710, {});
  // Each i gives a distinct IPv6 address from the low eight bytes of i, so every sender has its
  // own key.
  auto sender = [](size_t i) {
    tagIpAddress address;
    address.family = AF_INET6;
    for (size_t b = 0; b < 8; ++b) address.bytes[15 - b] = static_cast<unsigned char>(i >> (8 * b));
    return address;
  };
  // More addresses in one second than are tracked: the ones beyond are served
  // uncounted; in the next second the stale counts make room again.
  const size_t many = CDatagramGate::kTrackedSenders + 10;
  // At time 0 the first kTrackedSenders senders are counted once each, reaching the limit of 1.
  // The last ten find no stale entry and are served uncounted.
  for (size_t i = 0; i < many; ++i) gate.Admit(sender(i), 1, "X", At(0));
  // sender(0) is tracked and already at its limit.
  EXPECT_EQ(gate.Admit(sender(0), 1, "X", At(0)), DatagramVerdict::Flooding);
  // The last sender was never tracked, so it is served again.
  EXPECT_EQ(gate.Admit(sender(many - 1), 1, "X", At(0)), DatagramVerdict::Serve);
  // At 1000 ms every entry is stale and all are erased. The first datagram is counted, and the
  // second exceeds the limit of 1.
  EXPECT_EQ(gate.Admit(sender(many - 1), 1, "X", At(1000)), DatagramVerdict::Serve);
  EXPECT_EQ(gate.Admit(sender(many - 1), 1, "X", At(1000)), DatagramVerdict::Flooding);
}

// With an empty file the defaults are an empty Bind, everyone allowed, 8 script runs and 200
// datagrams a second. Section and key names are matched without regard to case. An AllowFrom with
// an invalid entry still turns off allowEveryone, even when no valid range remains. A Bind that is
// not an IP address is kept as given and logged, and MaxScriptRuns=0 or MaxDatagramsPerSecond=-5
// falls back to the default with a log line.
TEST(ControlSettingsTest, TheControlSectionOfServiceIni) {
  struct {
    const char* ini;
    const char* bind;
    bool allowEveryone;
    const char* allowFrom;
    int maxRuns;
    int maxPerSecond;
    const char* logLine;  // empty: none
  } cases[] = {
      {"", "", true, "", 8, 200, ""},
      {"[control]\nbind = 127.0.0.1\nallowfrom=127.0.0.1, 10.0.0.0/8\nMaxScriptRuns=2\nMaxDatagramsPerSecond=50\n",
       "127.0.0.1", false, "127.0.0.1/32 10.0.0.0/8 ", 2, 50, ""},
      {"[Control]\nBind=::\nAllowFrom=::1 web.local\n", "::", false, "::1/128 ", 8, 200,
       "Service.ini中[Control] AllowFrom含有无效的地址：web.local"},
      {"[Control]\nAllowFrom=web.local\n", "", false, "", 8, 200,
       "Service.ini中[Control] AllowFrom含有无效的地址：web.local"},
      {"[Control]\nBind=localhost\n", "localhost", true, "", 8, 200,
       "Service.ini中[Control] Bind=localhost不是IP地址，控制端口不会打开"},
      {"[Control]\nMaxScriptRuns=0\n", "", true, "", 8, 200, "Service.ini中[Control] MaxScriptRuns=0不正确，使用默认值8"},
      {"[Control]\nMaxDatagramsPerSecond=-5\n", "", true, "", 8, 200,
       "Service.ini中[Control] MaxDatagramsPerSecond=-5不正确，使用默认值200"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so the log holds only that case's lines.
    CTaskTestFolder folder;
    const std::string ini = folder.root + "/Service.ini";
    WriteFileText(ini, c.ini);
    const tagControlSettings settings = ReadControlSettings(ini);
    EXPECT_EQ(settings.bindAddress, c.bind) << c.ini;
    EXPECT_EQ(settings.allowEveryone, c.allowEveryone) << c.ini;
    std::string shown;
    for (const auto& r : settings.allowFrom) shown += IpAddressText(r.base) + "/" + std::to_string(r.prefixLength) + " ";
    EXPECT_EQ(shown, c.allowFrom) << c.ini;
    EXPECT_EQ(settings.maxScriptRuns, c.maxRuns) << c.ini;
    EXPECT_EQ(settings.maxDatagramsPerSecond, c.maxPerSecond) << c.ini;
    EXPECT_EQ(folder.Log(), std::string(c.logLine).empty() ? std::vector<std::string>{}
                                                            : std::vector<std::string>{c.logLine})
        << c.ini;
  }
}

// A command's refusals (a refused script path) are logged once a minute per
// sender and kind, whatever else changes; too many senders at once: the
// ones beyond the table go unlogged until stale keys make room.
TEST(RefusalLimitTest, OneLineAMinutePerSenderAndKindWithBoundedMemory) {
  CRefusalLimit limit;
  std::string logged;
  auto log = [&](const char* sender, int kind, long long seconds) {
    logged += limit.ShouldLog(sender, kind, At(seconds * 1000)) ? '1' : '0';
  };
  // The trace is 0 s logged, 30 s not, another kind logged, another sender logged, 60 s logged,
  // and 119 s, 59 s after that, not.
  log("10.0.0.1", 4, 0);
  log("10.0.0.1", 4, 30);
  log("10.0.0.1", 1, 30);
  log("10.0.0.2", 4, 30);
  log("10.0.0.1", 4, 60);
  log("10.0.0.1", 4, 119);
  EXPECT_EQ(logged, "101110");

  CRefusalLimit full;
  // All kTrackedKeys keys are filled at time 0. At 1000 ms none is a minute old, so "one more" is
  // refused; at 61000 ms all are stale and room is made.
  for (size_t i = 0; i < CRefusalLimit::kTrackedKeys; ++i) EXPECT_TRUE(full.ShouldLog(std::to_string(i), 1, At(0)));
  EXPECT_FALSE(full.ShouldLog("one more", 1, At(1000)));
  EXPECT_TRUE(full.ShouldLog("one more", 1, At(61000)));
}
