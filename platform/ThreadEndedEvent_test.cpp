#include "platform/ThreadEndedEvent.h"

#include "platform/MessageThread.h"
#include "platform/ThreadTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kCommand = WM_USER + 100;
constexpr std::uintptr_t kStopCode = WM_USER + 50;
constexpr std::uint32_t kAskSelfWait = WM_USER + 1;

ThreadId Start(ThreadScript script) { return BeginMessageThread<ScriptedThread>(std::move(script)); }

}  // namespace

// The shutdown case: thread A ends early by itself (as the listener does when
// its port is taken) and nobody waits for it. Later the shutdown stops B; its
// wait must not return before B has really ended.
TEST(ThreadEndedEvent, TheWaitForAStoppedThreadIgnoresAThreadThatEndedEarlier) {
  auto journal = std::make_shared<Journal>();
  auto releaseB = std::make_shared<Gate>();

  ThreadScript b;
  b.stopMessage = kCommand;
  b.stopWParam = kStopCode;
  b.message = [=](const ThreadMessage& m) {
    if (m.message == kCommand && m.wParam == kStopCode) {
      PostThreadMessage(CurrentMessageThreadId(), WM_QUIT, 0, 0);
    } else if (m.message == kAskSelfWait) {
      // A thread waiting for itself would never return.
      journal->Add(ThreadEndedEvent.WaitFor(CurrentMessageThreadId()) ? "self wait true" : "self wait refused");
    }
  };
  b.destroyed = [=] {
    journal->Add("B destroying");
    releaseB->Wait();  // B's end takes as long as the test wants
    journal->Add("B destroyed");
  };
  const ThreadId idB = Start(b);
  ASSERT_NE(idB, 0u);

  ThreadScript a;
  a.init = [] { return false; };
  a.destroyed = [=] { journal->Add("A destroyed"); };
  const ThreadId idA = Start(a);
  ASSERT_NE(idA, 0u);
  ASSERT_TRUE(journal->WaitFor("A destroyed"));
  std::this_thread::sleep_for(20ms);  // let A finish ending, unobserved

  EXPECT_TRUE(PostThreadMessage(idB, kAskSelfWait, 0, 0));
  ASSERT_TRUE(journal->WaitFor("self wait refused"));
  EXPECT_FALSE(ThreadEndedEvent.WaitFor(idB, 20ms)) << "B is still running";

  std::atomic<bool> waitReturned{false};
  std::thread shutdown([&] {
    EXPECT_TRUE(PostThreadMessage(idB, kCommand, kStopCode, 0));
    EXPECT_TRUE(ThreadEndedEvent.WaitFor(idB));
    journal->Add("wait for B returned");
    waitReturned = true;
  });
  ASSERT_TRUE(journal->WaitFor("B destroying"));
  std::this_thread::sleep_for(50ms);  // room for a wrong early return to show
  EXPECT_FALSE(waitReturned.load()) << "the wait returned while B was still ending";
  releaseB->Open();
  shutdown.join();

  const auto entries = journal->Entries();
  const auto destroyed = std::find(entries.begin(), entries.end(), "B destroyed");
  const auto returned = std::find(entries.begin(), entries.end(), "wait for B returned");
  ASSERT_NE(destroyed, entries.end());
  ASSERT_NE(returned, entries.end());
  EXPECT_LT(destroyed, returned);
  EXPECT_FALSE(PostThreadMessage(idB, kCommand, kStopCode, 0));

  // A ended long ago: its wait returns at once. Id 0 names no thread.
  EXPECT_TRUE(ThreadEndedEvent.WaitFor(idA));
  EXPECT_FALSE(ThreadEndedEvent.WaitFor(0));
  JoinEndedMessageThreads();
  EXPECT_EQ(UnjoinedMessageThreadCount(), 0u);
}

// Threads nobody waits for (task workers) are joined by later thread starts,
// so they do not pile up.
TEST(ThreadEndedEvent, UnobservedThreadsAreJoinedByLaterStarts) {
  JoinEndedMessageThreads();
  ASSERT_EQ(UnjoinedMessageThreadCount(), 0u);
  auto journal = std::make_shared<Journal>();
  ThreadId last = 0;
  for (int i = 0; i < 20; ++i) {
    ThreadScript worker;
    worker.init = [] { return false; };
    worker.destroyed = [=] { journal->Add("worker " + std::to_string(i)); };
    last = Start(worker);
    ASSERT_NE(last, 0u);
    ASSERT_TRUE(journal->WaitFor("worker " + std::to_string(i)));
    std::this_thread::sleep_for(2ms);  // let it finish ending
  }
  // Each start joined the workers that had ended before it: without that,
  // all 20 would still be waiting here.
  EXPECT_LT(UnjoinedMessageThreadCount(), 10u);
  EXPECT_TRUE(ThreadEndedEvent.WaitFor(last));
  JoinEndedMessageThreads();
  EXPECT_EQ(UnjoinedMessageThreadCount(), 0u);
}
