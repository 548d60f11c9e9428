// The task service's main loop, control reactions and pause gates, run in
// this process as in a foreground run.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "app/MyService.h"
#include "log/ServiceLog.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestLogFolder.h"
#include "tests/support/TestSupport.h"

namespace {

// Trace: the interval starts at 1000, control 128 (at most 200) doubles it to 2000, and control
// 201 halves it back to 1000; each change logs one line holding the new value.
TEST(MyService, UserControlsHalveAndDoubleThePollIntervalWithinBounds) {
  CTestLogFolder log;
  CMyService service;
  EXPECT_EQ(service.pollInterval.load(), 1000u);
  // Going through ServiceCtrlHandler also checks that user-defined control codes reach
  // OnUserDefinedRequest.
  service.ServiceCtrlHandler(128, 0, nullptr);
  EXPECT_EQ(service.pollInterval.load(), 2000u);
  service.ServiceCtrlHandler(201, 0, nullptr);
  EXPECT_EQ(service.pollInterval.load(), 1000u);
  EXPECT_EQ(log.Log(), (std::vector<std::string>{"(2000)", "(1000)"}));

  // Halving never reaches 0; doubling never wraps.
  for (int i = 0; i < 40; ++i) service.OnUserDefinedRequest(255);
  // Without the clamp, 40 halvings of 1000 would reach 0; the interval ends at the minimum of 10.
  EXPECT_EQ(service.pollInterval.load(), CMyService::kMinPollInterval);
  // Doubling from 10 reaches the cap after a dozen steps and then stays at 60000.
  for (int i = 0; i < 40; ++i) service.OnUserDefinedRequest(200);
  EXPECT_EQ(service.pollInterval.load(), CMyService::kMaxPollInterval);
  EXPECT_EQ(log.Log().back(), "(60000)");
}

// The pause gate of a worker loop: while paused the loop does not go round.
class CWorkerWithGate {
 public:
  // thread_ is declared last, so the mutex, the condition variable and the flags are constructed
  // before Loop starts.
  CWorkerWithGate() : thread_([this] { Loop(); }) {}
  // Resume comes first: a paused loop waits only for !paused_ and never looks at quit_, so joining
  // it while paused would hang.
  ~CWorkerWithGate() {
    Resume();
    Quit();
  }
  // No notify is needed: the running loop reads paused_ again after its 1 ms wait.
  void Pause() {
    std::lock_guard guard(lock_);
    paused_ = true;
  }
  void Resume() {
    {
      std::lock_guard guard(lock_);
      paused_ = false;
    }
    wake_.notify_all();
  }
  // Asks the loop to end and waits for it.
  void Quit() {
    {
      std::lock_guard guard(lock_);
      quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  long Rounds() {
    std::lock_guard guard(lock_);
    return rounds_;
  }
  bool Paused() {
    std::lock_guard guard(lock_);
    return paused_;
  }

 private:
  // A paused loop waits at its gate: it takes no work and sees no stop
  // until it is resumed.
  void Loop() {
    std::unique_lock guard(lock_);
    for (;;) {
      // quit_ is checked only after the gate opens, so a paused loop cannot end.
      wake_.wait(guard, [this] { return !paused_; });
      if (quit_) return;
      ++rounds_;
      // The short wait releases the lock between rounds and ends early when quit_ is set.
      wake_.wait_for(guard, std::chrono::milliseconds(1), [this] { return quit_; });
    }
  }
  std::mutex lock_;
  std::condition_variable wake_;
  bool paused_ = false;
  bool quit_ = false;
  long rounds_ = 0;
  std::thread thread_;
};

TEST(MyService, PauseAndContinueGoThroughTheGatesAndAStopWhilePausedResumesThem) {
  CTestLogFolder log;
  CMyService service;
  // A 20 ms poll lets the main loop act on each request quickly.
  service.pollInterval.store(20);
  CWorkerWithGate worker;
  std::mutex callsLock;
  std::vector<std::string> calls;
  service.AddPauseGate(
      [&] {
        worker.Pause();
        std::lock_guard guard(callsLock);
        calls.push_back("pause");
      },
      [&] {
        worker.Resume();
        std::lock_guard guard(callsLock);
        calls.push_back("resume");
      });

  // ServiceMain runs on its own thread as it would on the service's thread, while control requests
  // come from the test thread.
  std::thread main([&] { service.ServiceMain(0, nullptr); });
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return log.LogHas("服务启动成功(Tessel_Task)"); }, 60000));
  EXPECT_EQ(service.LastReportedStatus().currentState, SERVICE_RUNNING);

  service.ServiceCtrlHandler(SERVICE_CONTROL_PAUSE, 0, nullptr);
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return log.LogHas("服务已暂停(Tessel_Task)"); }, 60000));
  EXPECT_EQ(service.LastReportedStatus().currentState, SERVICE_PAUSED);
  EXPECT_TRUE(worker.Paused());
  long frozen = worker.Rounds();
  // A round count unchanged across 50 ms shows that the gate holds the loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(worker.Rounds(), frozen);

  service.ServiceCtrlHandler(SERVICE_CONTROL_CONTINUE, 0, nullptr);
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return log.LogHas("服务继续运行(Tessel_Task)"); }, 60000));
  EXPECT_TRUE(CServiceSandbox::WaitUntil([&] { return worker.Rounds() > frozen; }, 60000));

  // Paused again, then stopped: the gates are opened before the loop ends.
  service.ServiceCtrlHandler(SERVICE_CONTROL_PAUSE, 0, nullptr);
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return worker.Paused(); }, 60000));
  // The stop arrives while the gates are paused, so ServiceMain has to resume them before it
  // returns.
  service.ServiceCtrlHandler(SERVICE_CONTROL_STOP, 0, nullptr);
  main.join();
  ASSERT_FALSE(worker.Paused()) << "a worker left paused would never see its stop";
  worker.Quit();  // returns: the worker took its stop
  // Each pause and resume reaches the gate once, in order, including the resume forced by the
  // stop.
  EXPECT_EQ(calls, (std::vector<std::string>{"pause", "resume", "pause", "resume"}));
  EXPECT_EQ(log.Log(), (std::vector<std::string>{"服务启动成功(Tessel_Task)", "服务已暂停(Tessel_Task)",
                                                   "服务继续运行(Tessel_Task)", "服务已暂停(Tessel_Task)",
                                                   "服务已停止(Tessel_Task)"}));
}

TEST(MyService, APauseAndContinueWithinOneIntervalIsNotNoticed) {
  CTestLogFolder log;
  CMyService service;
  // A 300 ms poll leaves room for pause, continue and stop to all fall within one interval; the
  // loop then sees pauseRequested back at 0 and never calls a gate.
  service.pollInterval.store(300);
  int gateCalls = 0;
  service.AddPauseGate([&] { ++gateCalls; }, [&] { ++gateCalls; });
  std::thread main([&] { service.ServiceMain(0, nullptr); });
  ASSERT_TRUE(CServiceSandbox::WaitUntil([&] { return log.LogHas("服务启动成功(Tessel_Task)"); }, 60000));
  service.OnPause();
  service.OnContinue();
  service.OnStop();
  main.join();
  EXPECT_EQ(gateCalls, 0);
  EXPECT_EQ(log.Log(), (std::vector<std::string>{"服务启动成功(Tessel_Task)", "服务已停止(Tessel_Task)"}));
}

}  // namespace
