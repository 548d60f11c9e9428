#pragma once
// Helpers of the message-thread tests: a journal that threads write to and
// the test reads, a gate a thread can be held at, and a message thread whose
// routines are given as functions. Every state a test thread touches belongs
// to the test, since the thread object deletes itself.

#include "platform/MessageThread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class Journal {
 public:
  void Add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  bool Contains(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_) {
      if (e == entry) return true;
    }
    return false;
  }
  // Waits until `entry` is written; the limit only keeps a broken build from
  // hanging the test run.
  bool WaitFor(const std::string& entry, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& e : entries_) {
        if (e == entry) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Routines of a ScriptedThread; each may be left empty.
struct ThreadScript {
  std::function<bool()> init;  // empty: true
  std::function<void(const ThreadMessage&)> message;
  std::function<void(int)> readable;
  // Instead of `readable`: a handler that may wait in reads of its own.
  std::function<void(class ScriptedThread&, int)> readableWaiting;
  std::function<void()> exit;
  std::function<void()> destroyed;  // from the destructor
  // The thread's read wake-up (SetReadWakeUp), set in the start routine.
  std::function<void()> readWakeUp;
  int watchFd = -1;                 // watched from the start routine, before `init`
  std::uint32_t stopMessage = 0;    // with stopWParam: the stop request, 0 for none
  std::uintptr_t stopWParam = 0;
};

class ScriptedThread : public CMessageThread {
 public:
  explicit ScriptedThread(ThreadScript script) : script_(std::move(script)) {
    if (script_.stopMessage != 0) SetStopRequest(script_.stopMessage, script_.stopWParam);
  }
  ~ScriptedThread() override {
    if (script_.destroyed) script_.destroyed();
  }
  using CMessageThread::BeginBlockingRead;
  using CMessageThread::EndBlockingRead;
  using CMessageThread::SetReadWakeUp;
  using CMessageThread::StopWatching;
  using CMessageThread::WatchReadable;

 protected:
  bool InitInstance() override {
    if (script_.watchFd >= 0 && !WatchReadable(script_.watchFd)) return false;
    if (script_.readWakeUp) SetReadWakeUp(script_.readWakeUp);
    return script_.init ? script_.init() : true;
  }
  int ExitInstance() override {
    if (script_.exit) script_.exit();
    return 0;
  }
  void OnThreadMessage(const ThreadMessage& message) override {
    if (script_.message) script_.message(message);
  }
  void OnReadable(int fd) override {
    if (script_.readableWaiting) {
      script_.readableWaiting(*this, fd);
    } else if (script_.readable) {
      script_.readable(fd);
    } else {
      CMessageThread::OnReadable(fd);
    }
  }

 private:
  ThreadScript script_;
};
