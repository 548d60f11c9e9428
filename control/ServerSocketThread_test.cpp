// The listener thread on a real UDP socket, without the database: start,
// stop, a taken port, the transport's edge cases and the reload commands,
// which reach a real message thread standing in for the scheduler.
#include "control/ServerSocketThread.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "control/ControlTestClient.h"
#include "db/DbConnection.h"
#include "platform/ThreadEndedEvent.h"
#include "platform/ThreadTestSupport.h"
#include "tasks/TaskBoard.h"
#include "tasks/TaskMessages.h"
#include "tasks/TaskTestSupport.h"

using namespace std::chrono_literals;

namespace {

// Stops a second listener when the test ends, however it ends.
struct ListenerStopper {
  std::atomic<ThreadId>& listenerThread;
  ~ListenerStopper() { StopServerSocketThread(listenerThread); }
};

class ServerSocketThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ThreadScript script;
    script.message = [j = journal](const ThreadMessage& m) {
      if (m.message == WM_TASK_COMMAND) {
        j->Add(std::to_string(m.wParam) + ":" + std::to_string(m.lParam));
      }
    };
    script.stopMessage = WM_QUIT;
    scheduler = BeginMessageThread<ScriptedThread>(script);
    ASSERT_NE(scheduler, 0u);
  }
  void TearDown() override {
    StopServerSocketThread(listenerThread);
    PostThreadMessage(scheduler, WM_QUIT, 0, 0);
    EXPECT_TRUE(ThreadEndedEvent.WaitFor(scheduler));
  }

  // Starts the listener on `port` and waits until it reports that it listens.
  void StartListening(int port, tagControlSettings control = {}) {
    listener = StartServerSocketThread(port, scheduler, board, db, listenerThread, std::move(control));
    ASSERT_NE(listener, 0u);
    ASSERT_TRUE(Eventually([&] { return Logged("开始监听端口 " + std::to_string(port)); }));
  }
  bool Logged(const std::string& line) { return LogCount(line) > 0; }
  long LogCount(const std::string& line) {
    const auto log = folder.Log();
    return std::count(log.begin(), log.end(), line);
  }

  CTaskTestFolder folder;
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  ThreadId scheduler = 0;
  tagDbSettings settings;
  std::atomic<int> codePage{936};
  CDbConnection db{settings, codePage};
  std::shared_ptr<CTaskBoard> board = std::make_shared<CTaskBoard>(tagTaskEnvironment{});
  std::atomic<ThreadId> listenerThread{0};
  ThreadId listener = 0;
};

}  // namespace

TEST_F(ServerSocketThreadTest, AnswersEachDatagramAndStopsOnItsMessage) {
  const int port = FreeUdpPort();
  StartListening(port);
  EXPECT_EQ(listenerThread.load(), listener);
  CUdpTestClient client(port);

  const std::string echo = std::string("1\x01 any bytes \xff\xfe", 15);
  EXPECT_EQ(client.Ask(echo), echo);
  EXPECT_EQ(client.Ask("RELOAD_ALL_TASK\r\n"), Gbk("-ERR 无效的命令"));
  EXPECT_EQ(client.Ask(" RELOAD_ALL_TASK"), Gbk("-ERR 无效的命令"));
  EXPECT_EQ(client.Ask("NO_SUCH_COMMAND 1"), Gbk("-ERR 无效的命令"));
  EXPECT_EQ(client.Ask(std::string("\0RELOAD_ALL_TASK", 16)), Gbk("-ERR 无效的命令"));

  // An empty datagram is logged and not answered: the next answer is the
  // next request's.
  ASSERT_TRUE(client.Send(""));
  EXPECT_EQ(client.Ask("1\x01" "after"), "1\x01" "after");
  EXPECT_TRUE(Eventually([&] {
    const auto log = folder.Log();
    return std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("连接已断开：", 0) == 0; }) == 1;
  }));

  // The largest IPv4 datagram is read whole.
  std::string large(65507, 'x');
  large[0] = '1';
  large[1] = '\x01';
  EXPECT_EQ(client.Ask(large), large);

  StopServerSocketThread(listenerThread);
  EXPECT_EQ(listenerThread.load(), 0u);
  EXPECT_TRUE(Logged("停止监听端口 " + std::to_string(port)));
  // The socket is closed: the port can be bound again.
  CServerSocket again(tagControlContext{});
  EXPECT_TRUE(again.Create(port)) << strerror(errno);
}

TEST_F(ServerSocketThreadTest, TheReloadCommandsPostToTheSchedulerAndAnswerAtOnce) {
  const int port = FreeUdpPort();
  StartListening(port);
  CUdpTestClient client(port);
  EXPECT_EQ(client.Ask("reload_all_task"), "+OK");
  EXPECT_EQ(client.Ask("RELOAD_ALL_TASK "), "+OK");
  EXPECT_EQ(client.Ask(std::string("RELOAD_ALL_TASK\0garbage", 23)), "+OK");
  EXPECT_EQ(client.Ask("Reload_Task 12 34"), "+OK");
  EXPECT_EQ(client.Ask("RELOAD_TASK abc"), "+OK");
  EXPECT_EQ(client.Ask("RELOAD_EXTUSER ignored"), "+OK");
  // The reloads of the lists and of the interface user carry their numbers.
  ASSERT_TRUE(journal->WaitFor("1127:4"));
  EXPECT_EQ(journal->Entries(),
            (std::vector<std::string>{"1125:1", "1125:2", "1125:3", "1126:12", "1126:0", "1127:4"}));
  EXPECT_EQ(board->Reloads.Asked(), 4u);
}

TEST_F(ServerSocketThreadTest, TwoSendersEachGetTheirOwnAnswers) {
  const int port = FreeUdpPort();
  StartListening(port);
  CUdpTestClient first(port);
  CUdpTestClient second(port);
  ASSERT_TRUE(first.Send("1\x01" "first"));
  ASSERT_TRUE(second.Send("1\x01" "second"));
  ASSERT_TRUE(first.Send("RELOAD_EXTUSER"));
  EXPECT_EQ(first.Receive().value_or(""), "1\x01" "first");
  EXPECT_EQ(first.Receive().value_or(""), "+OK");
  EXPECT_EQ(second.Receive().value_or(""), "1\x01" "second");
}

TEST_F(ServerSocketThreadTest, ATakenPortEndsTheListenerAndClearsItsReference) {
  CServerSocket holder(tagControlContext{});
  const int port = FreeUdpPort();
  ASSERT_TRUE(holder.Create(port));
  listener = StartServerSocketThread(port, scheduler, board, db, listenerThread);
  ASSERT_NE(listener, 0u);
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(listener));
  EXPECT_EQ(listenerThread.load(), 0u);
  EXPECT_TRUE(Logged("不能创建端口 " + std::to_string(port) + "(" + strerror(EADDRINUSE) + ")"));
  // Shutdown neither messages nor waits for it.
  StopServerSocketThread(listenerThread);
  EXPECT_FALSE(Logged("停止监听端口 " + std::to_string(port)));
}

TEST(ServerSocketTest, TheSocketIsCloseOnExecAndBoundOnAllAddresses) {
  CServerSocket socket(tagControlContext{});
  ASSERT_TRUE(socket.Create(0));
  const int flags = fcntl(socket.Descriptor(), F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(socket.Descriptor(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(address.sin_addr.s_addr, htonl(INADDR_ANY));
  socket.Close();
  EXPECT_EQ(socket.Descriptor(), -1);
  EXPECT_FALSE(socket.Create(70000));
}

TEST(ServerSocketTest, AnAnswerThatCannotBeSentIsLogged) {
  CTaskTestFolder folder;
  CServerSocket socket(tagControlContext{});
  ASSERT_TRUE(socket.Create(0));
  // A broadcast needs SO_BROADCAST, which the control port never asks for.
  socket.SendReply("+OK", "255.255.255.255", 9);
  const auto log = folder.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], std::string("发送数据错误(255.255.255.255:9)：") + strerror(EACCES));
}

// A datagram from the listener's own address and port is its own answer, or
// forged to look like one: it is dropped, never answered, and logged once.
TEST_F(ServerSocketThreadTest, ADatagramFromTheListenersOwnAddressIsNeverAnswered) {
  CRawUdp raw;
  if (!raw.Usable()) GTEST_SKIP() << "forging a sender needs a raw socket (root)";
  const int port = FreeUdpPort();
  StartListening(port);
  CUdpTestClient client(port);
  const std::vector<std::string> forged = {"X", "RELOAD_ALL_TASK", "1\x01" "echo"};
  for (const std::string& datagram : forged) ASSERT_TRUE(raw.Send(port, port, datagram));
  // Handled one at a time: the client's echo comes back after the forged ones.
  EXPECT_EQ(client.Ask("1\x01" "alive"), "1\x01" "alive");

  // What went from the port to itself is what was forged, and nothing more.
  std::vector<std::string> toItself;
  for (const auto& seen : raw.Drain()) {
    if (seen.fromPort == port && seen.toPort == port) toItself.push_back(seen.bytes);
  }
  EXPECT_EQ(toItself, forged);
  EXPECT_EQ(LogCount("忽略来自本端口地址127.0.0.1:" + std::to_string(port) + "的数据，以免应答自己"), 1);
  EXPECT_TRUE(journal->Entries().empty());  // the forged reload ran nothing
}

// Two listeners set against each other by one forged datagram: the first
// answers, the second takes the answer for what it is and stays silent.
TEST_F(ServerSocketThreadTest, TwoListenersDoNotAnswerEachOthersAnswers) {
  CRawUdp raw;
  if (!raw.Usable()) GTEST_SKIP() << "forging a sender needs a raw socket (root)";
  const int first = FreeUdpPort();
  StartListening(first);
  std::atomic<ThreadId> secondThread{0};
  ListenerStopper stopSecond{secondThread};
  int second = 0;
  do second = FreeUdpPort(); while (second == first);
  ASSERT_NE(StartServerSocketThread(second, scheduler, board, db, secondThread), 0u);
  ASSERT_TRUE(Eventually([&] { return Logged("开始监听端口 " + std::to_string(second)); }));

  ASSERT_TRUE(raw.Send(second, first, "X"));
  const std::string dropped = "忽略127.0.0.1:" + std::to_string(first) + "发来的应答，以免互相应答";
  ASSERT_TRUE(Eventually([&] { return Logged(dropped); }));
  // Both still serve, and all that passed between them is the forged
  // datagram and the one answer to it.
  CUdpTestClient toFirst(first);
  CUdpTestClient toSecond(second);
  EXPECT_EQ(toFirst.Ask("1\x01" "a"), "1\x01" "a");
  EXPECT_EQ(toSecond.Ask("1\x01" "b"), "1\x01" "b");
  std::vector<std::string> between;
  for (const auto& seen : raw.Drain()) {
    if ((seen.fromPort == first && seen.toPort == second) || (seen.fromPort == second && seen.toPort == first)) {
      between.push_back(std::to_string(seen.fromPort == first) + ":" + seen.bytes);
    }
  }
  EXPECT_EQ(between, (std::vector<std::string>{"0:X", "1:" + Gbk("-ERR 无效的命令")}));
  EXPECT_EQ(LogCount(dropped), 1);
}

// Answers of this protocol sent as requests are dropped without an answer:
// the next answer is the next request's.
TEST_F(ServerSocketThreadTest, AnswerTextsAreNotAnswered) {
  const int port = FreeUdpPort();
  StartListening(port);
  CUdpTestClient client(port);
  for (const std::string& answer :
       {std::string("+OK"), Gbk("-ERR 无效的命令"), Gbk("-ERR URL不能为空"), Gbk("参数不正确"),
        Gbk("更新数据库失败(SYSLOG_3)"), Gbk("该任务正在执行中，不能重复执行"),
        Gbk("任务创建失败，请查看RADO\\logs目录下的日志文件"), Gbk("查询不到ID为（7）的任务")}) {
    ASSERT_TRUE(client.Send(answer));
    EXPECT_EQ(client.Ask("1\x01" + answer), "1\x01" + answer) << answer;
  }
  EXPECT_EQ(LogCount("忽略127.0.0.1:" + std::to_string(client.LocalPort()) + "发来的应答，以免互相应答"), 1);
  // "-ERR" without its blank, or "+OK" later in the text, is a command like
  // any other.
  EXPECT_EQ(client.Ask("-ERR"), Gbk("-ERR 无效的命令"));
  EXPECT_EQ(client.Ask("x +OK"), Gbk("-ERR 无效的命令"));
}

namespace {

// Sends `bytes` from [::1] to [::1]:`port` and returns the answer ("<no
// answer>" when none came).
std::string AskOverIpv6(int port, std::string_view bytes) {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "<no socket>";
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_addr = in6addr_loopback;
  to.sin6_port = htons(static_cast<std::uint16_t>(port));
  std::string answer = "<no answer>";
  if (::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(bytes.size())) {
    std::string buffer(70000, '\0');
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) answer = buffer.substr(0, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

std::string BoundAddress(const CServerSocket& socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(socket.Descriptor(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return "<none>";
  char text[INET6_ADDRSTRLEN] = "";
  const void* bytes = address.ss_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(address).sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(address).sin6_addr);
  inet_ntop(address.ss_family, bytes, text, sizeof text);
  return text;
}

}  // namespace

TEST(ServerSocketTest, TheSocketBindsToTheConfiguredAddress) {
  struct {
    const char* bind;
    const char* bound;  // none: the socket is not created
  } cases[] = {
      {"", "0.0.0.0"}, {"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"::", "::"},
      {"localhost", nullptr}, {"127.0.0.1/8", nullptr}, {"1.2.3.4.5", nullptr},
  };
  for (const auto& c : cases) {
    tagControlContext context;
    context.settings.bindAddress = c.bind;
    CServerSocket socket(context);
    if (c.bound == nullptr) {
      EXPECT_FALSE(socket.Create(0)) << c.bind;
      EXPECT_EQ(errno, EINVAL) << c.bind;
      continue;
    }
    ASSERT_TRUE(socket.Create(0)) << c.bind << ": " << strerror(errno);
    EXPECT_EQ(BoundAddress(socket), c.bound) << c.bind;
  }
}

TEST_F(ServerSocketThreadTest, ABindAddressThatIsNoAddressLeavesThePortClosed) {
  const int port = FreeUdpPort();
  tagControlSettings control;
  control.bindAddress = "localhost";
  listener = StartServerSocketThread(port, scheduler, board, db, listenerThread, control);
  ASSERT_NE(listener, 0u);
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(listener));
  EXPECT_EQ(listenerThread.load(), 0u);
  EXPECT_TRUE(Logged("不能创建端口 " + std::to_string(port) + "(" + strerror(EINVAL) + ")"));
}

// Bound to "::", the port serves IPv6 and IPv4 senders; only the allowed ones
// are answered, and a refused datagram runs nothing.
TEST_F(ServerSocketThreadTest, OnlyAllowedSendersAreServed) {
  const int port = FreeUdpPort();
  tagControlSettings control;
  control.bindAddress = "::";
  control.allowEveryone = false;
  std::string badEntry;
  ASSERT_TRUE(ParseAddressRanges("127.0.0.1, ::1/128", control.allowFrom, badEntry));
  StartListening(port, control);

  CUdpTestClient allowed(port);
  CUdpTestClient refused(port, 20, "127.0.0.2");
  ASSERT_TRUE(refused.Send("RELOAD_ALL_TASK"));
  ASSERT_TRUE(refused.Send("1\x01" "refused"));
  EXPECT_EQ(allowed.Ask("1\x01" "allowed"), "1\x01" "allowed");
  EXPECT_EQ(AskOverIpv6(port, "1\x01" "six"), "1\x01" "six");
  EXPECT_EQ(allowed.Ask("RELOAD_EXTUSER"), "+OK");
  ASSERT_TRUE(journal->WaitFor("1127:1"));

  EXPECT_EQ(refused.Pending(), std::vector<std::string>{});
  EXPECT_EQ(journal->Entries(), std::vector<std::string>{"1127:1"});  // the refused reload did not run
  EXPECT_EQ(LogCount("拒绝未获允许的地址127.0.0.2:" + std::to_string(refused.LocalPort()) + "发来的数据"), 1);
}

// A sender that sends more than the limit in one second is answered no more
// in that second; another sender is served meanwhile. The listener's clock
// stands still until the test moves it.
TEST_F(ServerSocketThreadTest, AFloodingSenderIsSilencedForTheRestOfTheSecond) {
  const int port = FreeUdpPort();
  auto milliseconds = std::make_shared<std::atomic<long long>>(5000);
  tagControlSettings control;
  control.maxDatagramsPerSecond = 4;
  control.clock = [milliseconds] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(milliseconds->load()));
  };
  StartListening(port, control);

  CUdpTestClient flooding(port, 20, "127.0.0.2");
  CUdpTestClient other(port);
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back("1\x01" + std::to_string(i));
    ASSERT_TRUE(flooding.Send(sent.back()));
  }
  ASSERT_TRUE(flooding.Send("RELOAD_ALL_TASK"));
  EXPECT_EQ(other.Ask("1\x01" "other"), "1\x01" "other");
  EXPECT_EQ(flooding.Pending(), std::vector<std::string>(sent.begin(), sent.begin() + 4));
  EXPECT_TRUE(journal->Entries().empty());

  milliseconds->store(5999);  // still the same second
  EXPECT_EQ(other.Ask("1\x01" "again"), "1\x01" "again");
  ASSERT_TRUE(flooding.Send("1\x01" "late"));
  EXPECT_EQ(other.Ask("1\x01" "after late"), "1\x01" "after late");
  EXPECT_EQ(flooding.Pending(), std::vector<std::string>{});

  milliseconds->store(6000);  // the next second
  EXPECT_EQ(flooding.Ask("1\x01" "next"), "1\x01" "next");
  EXPECT_EQ(LogCount("127.0.0.2每秒发来的数据超过4个，本秒内不再应答"), 1);
}

// An echo answer cannot be told from an echo request, so two listeners on
// different ports can be set echoing to each other; the per-second limit
// ends that within the first second, and other senders are served.
TEST_F(ServerSocketThreadTest, AnEchoLoopBetweenTwoListenersEndsAtTheLimit) {
  CRawUdp raw;
  if (!raw.Usable()) GTEST_SKIP() << "forging a sender needs a raw socket (root)";
  tagControlSettings control;
  control.maxDatagramsPerSecond = 5;
  control.clock = [] { return std::chrono::steady_clock::time_point(std::chrono::seconds(1)); };
  const int first = FreeUdpPort();
  StartListening(first, control);
  std::atomic<ThreadId> secondThread{0};
  ListenerStopper stopSecond{secondThread};
  int second = 0;
  do second = FreeUdpPort(); while (second == first);
  ASSERT_NE(StartServerSocketThread(second, scheduler, board, db, secondThread, control), 0u);
  ASSERT_TRUE(Eventually([&] { return Logged("开始监听端口 " + std::to_string(second)); }));

  ASSERT_TRUE(raw.Send(second, first, "1\x01" "loop"));
  ASSERT_TRUE(Eventually([&] { return Logged("127.0.0.1每秒发来的数据超过5个，本秒内不再应答"); }));
  CUdpTestClient toFirst(first, 20, "127.0.0.2");
  CUdpTestClient toSecond(second, 20, "127.0.0.2");
  EXPECT_EQ(toFirst.Ask("1\x01" "a"), "1\x01" "a");
  EXPECT_EQ(toSecond.Ask("1\x01" "b"), "1\x01" "b");
  long between = 0;
  for (const auto& seen : raw.Drain()) {
    between += (seen.fromPort == first && seen.toPort == second) || (seen.fromPort == second && seen.toPort == first);
  }
  // The forged one, at most five answers each way, and the one datagram
  // that found its receiver over the limit.
  EXPECT_LE(between, 12);
  EXPECT_GE(between, 6);
}
