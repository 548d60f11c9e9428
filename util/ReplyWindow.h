#pragma once
// The window in which a command's own answer may still go out. A command
// that must be answered by a deadline acts (for example starts a run) only
// after it has committed; whoever watches the deadline closes the window and
// sends a fallback answer instead. Exactly one of the two succeeds, so a
// command is never both answered "busy" and carried out.
//
// Thread safety: every member may be called from any thread.

#include <atomic>

class CReplyWindow {
 public:
  // The command's answer will be the one sent: false when the window was
  // closed first (the fallback answer has gone out; the command must not
  // act). True again on later calls once committed.
  bool Commit() {
    int state = kOpen;
    return state_.compare_exchange_strong(state, kCommitted) || state == kCommitted;
  }
  // The deadline has passed: true when the fallback answer is to be sent
  // by this caller (the window was open), false when the command committed
  // first or the window was closed already.
  bool Close() {
    int state = kOpen;
    return state_.compare_exchange_strong(state, kClosed);
  }
  // True once closed: the command should not begin what it could not finish
  // in time.
  bool IsClosed() const { return state_.load() == kClosed; }

 private:
  static constexpr int kOpen = 0;
  static constexpr int kCommitted = 1;
  static constexpr int kClosed = 2;
  std::atomic<int> state_{kOpen};
};
