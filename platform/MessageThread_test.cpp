#include "platform/MessageThread.h"

#include "platform/ThreadEndedEvent.h"
#include "platform/ThreadTestSupport.h"
#include "platform/ThreadTimers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kMsgA = WM_USER + 1;
constexpr std::uint32_t kMsgB = WM_USER + 2;
constexpr std::uint32_t kMsgC = WM_USER + 3;
constexpr std::uint32_t kHold = WM_USER + 4;
constexpr std::uint32_t kThrow = WM_USER + 5;
constexpr std::uint32_t kCommand = WM_USER + 100;
constexpr std::uintptr_t kStopCode = WM_USER + 50;

std::string Name(const ThreadMessage& m) {
  switch (m.message) {
    case kMsgA: return "A";
    case kMsgB: return "B";
    case kMsgC: return "C";
    case kHold: return "hold";
    case WM_TIMER: return "tick";
    default: return "msg" + std::to_string(m.message);
  }
}

ThreadId Start(ThreadScript script) { return BeginMessageThread<ScriptedThread>(std::move(script)); }

// Every test waits for its threads; none may be left behind.
class MessageThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    JoinEndedMessageThreads();
    EXPECT_EQ(UnjoinedMessageThreadCount(), 0u) << "a test left a thread running or unjoined";
  }
};

// Waits until `condition` holds; the limit only keeps a broken build from
// hanging the test run.
template <class Condition>
bool Eventually(Condition condition) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

Journal* g_reports = nullptr;
void RecordReport(const char* text) {
  if (g_reports != nullptr) g_reports->Add(text);
}

}  // namespace

TEST_F(MessageThreadTest, StartRoutineLoopAndEndRoutineRunOnTheNewThreadInOrder) {
  auto journal = std::make_shared<Journal>();
  auto initThread = std::make_shared<std::thread::id>();
  auto idInside = std::make_shared<ThreadId>(0);
  ThreadScript script;
  script.init = [=] {
    *initThread = std::this_thread::get_id();
    *idInside = CurrentMessageThreadId();
    journal->Add("init");
    return true;
  };
  script.message = [=](const ThreadMessage& m) {
    journal->Add(Name(m) + ":" + std::to_string(m.wParam) + ":" + std::to_string(m.lParam));
  };
  script.exit = [=] { journal->Add("exit"); };
  script.destroyed = [=] { journal->Add("destroyed"); };

  ScriptedThread* thread = CreateSuspendedMessageThread<ScriptedThread>(script);
  ASSERT_NE(thread, nullptr);
  const ThreadId id = thread->GetThreadId();
  ASSERT_NE(id, 0u);
  // Posted before the thread runs: handled after the start routine, in
  // order; what follows WM_QUIT is accepted but never handled.
  EXPECT_TRUE(PostThreadMessage(id, kMsgA, 1, -1));
  EXPECT_TRUE(PostThreadMessage(id, kMsgB, 2, -2));
  EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
  EXPECT_TRUE(PostThreadMessage(id, kMsgC, 3, -3));
  EXPECT_TRUE(journal->Entries().empty()) << "nothing may run before ResumeThread";
  ASSERT_TRUE(thread->ResumeThread());
  thread = nullptr;  // belongs to its thread now

  ASSERT_TRUE(ThreadEndedEvent.WaitFor(id, 20s));
  EXPECT_EQ(journal->Entries(), (std::vector<std::string>{"init", "A:1:-1", "B:2:-2", "exit", "destroyed"}));
  EXPECT_NE(*initThread, std::this_thread::get_id());
  EXPECT_EQ(*idInside, id);
  EXPECT_EQ(CurrentMessageThreadId(), 0u);
  EXPECT_FALSE(PostThreadMessage(id, kMsgA, 0, 0)) << "an ended thread has no queue";
  EXPECT_FALSE(PostThreadMessage(0, kMsgA, 0, 0));
}

TEST_F(MessageThreadTest, FalseFromTheStartRoutineEndsTheThreadAtOnce) {
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  ThreadScript script;
  script.init = [=] {
    gate->Wait();
    journal->Add("init");
    return false;
  };
  script.message = [=](const ThreadMessage& m) { journal->Add(Name(m)); };
  script.exit = [=] { journal->Add("exit"); };
  script.destroyed = [=] { journal->Add("destroyed"); };
  const ThreadId id = Start(script);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(PostThreadMessage(id, kMsgA, 0, 0));  // taken while the start routine runs
  gate->Open();
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(id, 20s));
  EXPECT_EQ(journal->Entries(), (std::vector<std::string>{"init", "exit", "destroyed"}));
  EXPECT_FALSE(PostThreadMessage(id, kMsgA, 0, 0));
}

TEST_F(MessageThreadTest, AThreadCreatedSuspendedStaysTheCreatorsUntilResumed) {
  auto journal = std::make_shared<Journal>();
  ThreadScript script;
  script.init = [=] {
    journal->Add("init");
    return true;
  };
  script.destroyed = [=] { journal->Add("destroyed"); };
  auto* thread = CreateSuspendedMessageThread<ScriptedThread>(script);
  ASSERT_NE(thread, nullptr);
  const ThreadId id = thread->GetThreadId();
  EXPECT_EQ(thread->CreateThread(), 0u) << "a second create must be refused";
  EXPECT_TRUE(PostThreadMessage(id, kMsgA, 0, 0));
  delete thread;  // never resumed: the creator may delete it
  EXPECT_EQ(journal->Entries(), (std::vector<std::string>{"destroyed"}));
  EXPECT_FALSE(PostThreadMessage(id, kMsgA, 0, 0));
  EXPECT_TRUE(ThreadEndedEvent.WaitFor(id, 20s)) << "a deleted, never started thread counts as ended";
}

TEST_F(MessageThreadTest, ExceptionsNeverLeaveTheThread) {
  Journal reports;
  g_reports = &reports;
  SetThreadExceptionReporter(RecordReport);

  // A throwing handler is reported; the loop goes on with the next message.
  auto journal = std::make_shared<Journal>();
  ThreadScript looping;
  looping.message = [=](const ThreadMessage& m) {
    if (m.message == kThrow) throw std::runtime_error("handler failed");
    journal->Add(Name(m));
  };
  looping.exit = [] { throw std::runtime_error("end failed"); };
  const ThreadId first = Start(looping);
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(PostThreadMessage(first, kThrow, 0, 0));
  EXPECT_TRUE(PostThreadMessage(first, kMsgA, 0, 0));
  EXPECT_TRUE(PostThreadMessage(first, WM_QUIT, 0, 0));
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(first, 20s));
  EXPECT_EQ(journal->Entries(), (std::vector<std::string>{"A"}));

  // A throwing start routine counts as false: the end routine still runs.
  ThreadScript failing;
  failing.init = []() -> bool { throw 42; };
  failing.exit = [=] { journal->Add("exit after failed start"); };
  const ThreadId second = Start(failing);
  ASSERT_NE(second, 0u);
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(second, 20s));
  EXPECT_TRUE(journal->Contains("exit after failed start"));

  SetThreadExceptionReporter(nullptr);
  g_reports = nullptr;
  EXPECT_EQ(reports.Entries(), (std::vector<std::string>{"OnThreadMessage: handler failed",
                                                         "ExitInstance: end failed",
                                                         "InitInstance: unknown exception"}));
}

// Posters hold only the id while the thread quits and deletes itself: every
// post either lands in the live queue or is refused, never touches freed
// memory (the sanitizer builds check that), and once refused stays refused.
TEST_F(MessageThreadTest, PostersHoldingOnlyTheIdSurviveTheThreadsEnd) {
  auto handled = std::make_shared<std::atomic<int>>(0);
  ThreadScript script;
  script.message = [=](const ThreadMessage&) {
    if (++*handled == 300) PostThreadMessage(CurrentMessageThreadId(), WM_QUIT, 0, 0);
  };
  const ThreadId id = Start(script);
  ASSERT_NE(id, 0u);
  constexpr int kPosts = 2000;
  std::atomic<int> accepted{0};
  std::atomic<bool> acceptedAfterRefusal{false};
  auto poster = [&] {
    bool refused = false;
    for (int i = 0; i < kPosts; ++i) {
      const bool ok = PostThreadMessage(id, kMsgA, static_cast<std::uintptr_t>(i), 0);
      if (ok) {
        ++accepted;
        if (refused) acceptedAfterRefusal = true;
      } else {
        refused = true;
      }
    }
  };
  std::thread first(poster);
  std::thread second(poster);
  first.join();
  second.join();
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(id, 20s));
  EXPECT_FALSE(acceptedAfterRefusal.load());
  EXPECT_GE(handled->load(), 300);
  EXPECT_LE(handled->load(), accepted.load());
  EXPECT_FALSE(PostThreadMessage(id, kMsgA, 0, 0));
}

TEST_F(MessageThreadTest, TicksComeOnlyWhenNoPostedMessageWaitsAndNeverAfterKillTimer) {
  auto journal = std::make_shared<Journal>();
  auto timer = std::make_shared<TimerId>(0);
  auto ticks = std::make_shared<int>(0);
  ThreadScript script;
  script.init = [=] {
    *timer = SetTimer(10ms);
    return *timer != 0;
  };
  script.message = [=](const ThreadMessage& m) {
    const ThreadId self = CurrentMessageThreadId();
    if (m.message != WM_TIMER) {
      journal->Add(Name(m));
      return;
    }
    EXPECT_EQ(m.wParam, *timer);
    journal->Add("tick");
    if (++*ticks == 1) {
      // Busy for many periods; the message posted now must come before the
      // next tick, and the missed periods must not come as a burst of ticks.
      std::this_thread::sleep_for(120ms);
      PostThreadMessage(self, kMsgA, 0, 0);
    } else {
      std::this_thread::sleep_for(30ms);  // due again: the kill must drop it
      journal->Add(KillTimer(*timer) ? "killed" : "kill failed");
      journal->Add(KillTimer(*timer) ? "killed twice" : "gone");
      PostThreadMessage(self, kMsgB, 0, 0);
      PostThreadMessage(self, WM_QUIT, 0, 0);
    }
  };
  const ThreadId id = Start(script);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(id, 20s));
  EXPECT_EQ(journal->Entries(), (std::vector<std::string>{"tick", "A", "tick", "killed", "gone", "B"}));
}

TEST_F(MessageThreadTest, TimerIdsAreUniqueInTheProcessAndOwnedByTheirThread) {
  struct Shared {
    Gate allSet;
    std::mutex mutex;
    std::vector<TimerId> all;  // guarded by mutex
    int foreignKills = 0;      // guarded by mutex
  };
  auto shared = std::make_shared<Shared>();
  ThreadScript script;
  script.init = [shared] {
    std::vector<TimerId> mine;
    // Periods past the 32-bit limit are taken like any other.
    for (int i = 0; i < 50; ++i) mine.push_back(SetTimer(std::chrono::minutes(35792 + i)));
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->all.insert(shared->all.end(), mine.begin(), mine.end());
    }
    shared->allSet.Wait();  // both threads hold all their timers now
    std::lock_guard<std::mutex> lock(shared->mutex);
    for (const TimerId id : shared->all) {
      if (std::find(mine.begin(), mine.end(), id) == mine.end() && KillTimer(id)) ++shared->foreignKills;
    }
    return false;
  };
  const ThreadId first = Start(script);
  const ThreadId second = Start(script);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  for (int spins = 0; spins < 20000; ++spins) {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->all.size() == 100) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  shared->allSet.Open();
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(first, 20s));
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(second, 20s));
  const std::set<TimerId> distinct(shared->all.begin(), shared->all.end());
  EXPECT_EQ(distinct.size(), 100u);
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(shared->foreignKills, 0) << "a thread killed another thread's timer";
}

// The listener's case: data on a watched descriptor and posted messages are
// dispatched one at a time, in the order they arrived. A descriptor still
// readable after its handler is reported again behind what came meanwhile.
TEST_F(MessageThreadTest, AWatchedDescriptorIsDispatchedInArrivalOrderWithMessages) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const int readEnd = fds[0];
  const int writeEnd = fds[1];
  auto journal = std::make_shared<Journal>();
  auto gate = std::make_shared<Gate>();
  ThreadScript script;
  script.watchFd = readEnd;
  script.message = [=](const ThreadMessage& m) {
    journal->Add(Name(m));
    if (m.message == kHold) gate->Wait();
  };
  script.readable = [=](int fd) {
    char c = 0;  // one byte per notification: the rest is reported again
    journal->Add(::read(fd, &c, 1) == 1 ? std::string("read ") + c : std::string("empty read"));
  };
  auto* thread = CreateSuspendedMessageThread<ScriptedThread>(script);
  ASSERT_NE(thread, nullptr);
  const ThreadId id = thread->GetThreadId();
  EXPECT_FALSE(thread->WatchReadable(readEnd)) << "only the thread itself may watch";
  ASSERT_TRUE(thread->ResumeThread());

  EXPECT_TRUE(PostThreadMessage(id, kHold, 0, 0));
  ASSERT_TRUE(journal->WaitFor("hold"));
  // While the thread is busy: data, a message, more data, another message.
  ASSERT_EQ(::write(writeEnd, "a", 1), 1);
  EXPECT_TRUE(PostThreadMessage(id, kMsgA, 0, 0));
  ASSERT_EQ(::write(writeEnd, "b", 1), 1);
  EXPECT_TRUE(PostThreadMessage(id, kMsgB, 0, 0));
  gate->Open();
  ASSERT_TRUE(journal->WaitFor("read b"));
  // Data arriving while the thread is idle wakes it.
  ASSERT_EQ(::write(writeEnd, "c", 1), 1);
  ASSERT_TRUE(journal->WaitFor("read c"));
  EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(id, 20s));
  EXPECT_EQ(journal->Entries(),
            (std::vector<std::string>{"hold", "read a", "A", "B", "read b", "read c"}));
  ::close(readEnd);
  ::close(writeEnd);
}

// A handler may wait in a read of its own between two pieces of data instead
// of going back to the loop: a post, and a pause, wake it through the
// thread's read wake-up, and the loop then goes on as usual.
TEST_F(MessageThreadTest, AHandlerWaitingInItsOwnReadIsWokenByAPostAndByAPause) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);  // blocking reads
  const int readEnd = fds[0];
  const int writeEnd = fds[1];
  auto journal = std::make_shared<Journal>();
  ThreadScript script;
  script.watchFd = readEnd;
  script.message = [=](const ThreadMessage& m) { journal->Add(Name(m)); };
  script.readWakeUp = [=] {
    journal->Add("wake");
    ASSERT_EQ(::write(writeEnd, "w", 1), 1);
  };
  script.readableWaiting = [=](ScriptedThread& self, int fd) {
    auto readOne = [&] {
      char c = 0;
      if (::read(fd, &c, 1) == 1 && c != 'w') journal->Add(std::string("read ") + c);
    };
    readOne();
    while (self.BeginBlockingRead()) {
      journal->Add("waiting");
      readOne();
      self.EndBlockingRead();
    }
  };
  const ThreadId id = Start(script);
  ASSERT_NE(id, 0u);

  ASSERT_EQ(::write(writeEnd, "a", 1), 1);
  ASSERT_TRUE(journal->WaitFor("waiting"));
  ASSERT_EQ(::write(writeEnd, "b", 1), 1);  // taken by the waiting read
  ASSERT_TRUE(journal->WaitFor("read b"));
  // Posted only once the handler waits again, so that the post ends a wait.
  ASSERT_TRUE(Eventually([&] { return journal->Entries().back() == "waiting"; }));
  EXPECT_TRUE(PostThreadMessage(id, kMsgA, 0, 0));
  ASSERT_TRUE(journal->WaitFor("A")) << "a post must end the wait";

  ASSERT_EQ(::write(writeEnd, "c", 1), 1);
  ASSERT_TRUE(journal->WaitFor("read c"));
  ASSERT_TRUE(Eventually([&] { return journal->Entries().back() == "waiting"; }));
  ASSERT_TRUE(PauseThreadLoop(id));
  ASSERT_TRUE(Eventually([&] {
    auto entries = journal->Entries();
    return std::count(entries.begin(), entries.end(), "wake") == 2;
  })) << "a pause must end the wait";
  ASSERT_TRUE(ResumeThreadLoop(id));
  ASSERT_EQ(::write(writeEnd, "d", 1), 1);
  ASSERT_TRUE(journal->WaitFor("read d"));
  // The stop, too, reaches a handler that waits.
  ASSERT_TRUE(Eventually([&] { return journal->Entries().back() == "waiting"; }));
  EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(id, 20s));
  auto entries = journal->Entries();
  entries.erase(std::remove(entries.begin(), entries.end(), "waiting"), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"read a", "read b", "wake", "A", "read c", "wake", "read d", "wake"}));
  ::close(readEnd);
  ::close(writeEnd);
}

// A message posted "unhurried" from a message thread is queued in order at
// once; the receiver is woken by the poster's loop a moment later, and at the
// latest when the poster ends.
TEST_F(MessageThreadTest, AnUnhurriedPostReachesTheReceiverWithoutAnotherWake) {
  auto journal = std::make_shared<Journal>();
  ThreadScript receiverScript;
  receiverScript.message = [=](const ThreadMessage& m) { journal->Add(Name(m) + " " + std::to_string(m.wParam)); };
  const ThreadId receiver = Start(receiverScript);
  ASSERT_NE(receiver, 0u);

  for (bool endsAtOnce : {false, true}) {
    ThreadScript posterScript;
    posterScript.message = [=](const ThreadMessage& m) {
      if (m.message != kMsgA) return;
      EXPECT_TRUE(PostThreadMessageUnhurried(receiver, kMsgB, 1, 0));
      EXPECT_TRUE(PostThreadMessageUnhurried(receiver, kMsgB, 2, 0));
      if (endsAtOnce) PostThreadMessage(CurrentMessageThreadId(), WM_QUIT, 0, 0);
    };
    const ThreadId poster = Start(posterScript);
    ASSERT_NE(poster, 0u);
    ASSERT_TRUE(PostThreadMessage(poster, kMsgA, 0, 0));
    // The poster stays idle afterwards (or ends): only its loop can wake the
    // receiver.
    ASSERT_TRUE(journal->WaitFor("B 2")) << (endsAtOnce ? "at the poster's end" : "while the poster idles");
    if (!endsAtOnce) PostThreadMessage(poster, WM_QUIT, 0, 0);
    ASSERT_TRUE(ThreadEndedEvent.WaitFor(poster, 20s));
  }
  // From a thread without a loop it is a plain post.
  EXPECT_TRUE(PostThreadMessageUnhurried(receiver, kMsgC, 3, 0));
  ASSERT_TRUE(journal->WaitFor("C 3"));
  EXPECT_EQ(journal->Entries(), (std::vector<std::string>{"B 1", "B 2", "B 1", "B 2", "C 3"}));
  PostThreadMessage(receiver, WM_QUIT, 0, 0);
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(receiver, 20s));
}

// Pausing holds the loop between two dispatches: a handler that holds a lock
// finishes and releases it; nothing more is dispatched until resumed; a stop
// request while paused still ends the thread.
TEST_F(MessageThreadTest, PauseGateStopsDispatchingWithoutHoldingLocksAndLetsAStopThrough) {
  struct Case {
    const char* what;
    std::uint32_t message;
    std::uintptr_t wParam;
  };
  const Case cases[] = {
      {"the thread's own stop message", kCommand, kStopCode},
      {"WM_QUIT", WM_QUIT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto journal = std::make_shared<Journal>();
    auto gate = std::make_shared<Gate>();
    auto lock = std::make_shared<std::mutex>();
    ThreadScript script;
    script.stopMessage = kCommand;
    script.stopWParam = kStopCode;
    script.message = [=](const ThreadMessage& m) {
      if (m.message == kHold) {
        std::lock_guard<std::mutex> held(*lock);
        journal->Add("holding");
        gate->Wait();
        return;
      }
      if (m.message == kCommand && m.wParam == kStopCode) {
        journal->Add("stop");
        PostThreadMessage(CurrentMessageThreadId(), WM_QUIT, 0, 0);
        return;
      }
      journal->Add(Name(m));
    };
    const ThreadId id = Start(script);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(PostThreadMessage(id, kHold, 0, 0));
    ASSERT_TRUE(journal->WaitFor("holding"));
    ASSERT_TRUE(PauseThreadLoop(id));
    EXPECT_TRUE(PostThreadMessage(id, kMsgA, 0, 0));
    gate->Open();
    // The paused thread must have let go of the lock (tried, not waited for:
    // a thread stopped inside the handler would hang the test otherwise).
    bool locked = false;
    for (int tries = 0; tries < 20000 && !locked; ++tries) {
      locked = lock->try_lock();
      if (!locked) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(locked) << "the paused thread still holds the lock";
    lock->unlock();
    std::this_thread::sleep_for(50ms);  // room for a wrong dispatch to show
    EXPECT_FALSE(journal->Contains("A")) << "dispatched while paused";
    ASSERT_TRUE(ResumeThreadLoop(id));
    ASSERT_TRUE(journal->WaitFor("A"));

    ASSERT_TRUE(PauseThreadLoop(id));
    EXPECT_TRUE(PostThreadMessage(id, kMsgB, 0, 0));
    EXPECT_TRUE(PostThreadMessage(id, c.message, c.wParam, 0));
    ASSERT_TRUE(ThreadEndedEvent.WaitFor(id, 20s)) << "a stop request must end a paused thread";
    std::vector<std::string> expected{"holding", "A", "B"};
    if (c.message == kCommand) expected.push_back("stop");
    EXPECT_EQ(journal->Entries(), expected);
    EXPECT_FALSE(PauseThreadLoop(id));
    EXPECT_FALSE(ResumeThreadLoop(id));
  }
}

// Every task starts a child process; no descriptor of a message thread may
// leak into it.
TEST_F(MessageThreadTest, QueueDescriptorsAreCloseOnExec) {
  auto gate = std::make_shared<Gate>();
  auto started = std::make_shared<Gate>();
  ThreadScript script;
  script.init = [=] {
    started->Open();
    gate->Wait();
    return false;
  };
  const ThreadId id = Start(script);
  ASSERT_NE(id, 0u);
  started->Wait();
  int eventFds = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (error || target.string().find("eventfd") == std::string::npos) continue;
    const int fd = std::stoi(entry.path().filename().string());
    ++eventFds;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd << " is inherited by children";
  }
  EXPECT_GE(eventFds, 1) << "the running thread's queue descriptor was not found";
  gate->Open();
  ASSERT_TRUE(ThreadEndedEvent.WaitFor(id, 20s));
}
