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
  ASSERT_TRUE(journal->WaitFor("1127:0"));
  EXPECT_EQ(journal->Entries(),
            (std::vector<std::string>{"1125:0", "1125:0", "1125:0", "1126:12", "1126:0", "1127:0"}));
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
