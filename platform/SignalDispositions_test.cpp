#include "platform/SignalDispositions.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

constexpr std::uint64_t Bit(int signal) { return std::uint64_t{1} << (signal - 1); }

void OnSignal(int) {}

// Sets the handling of `signal` as the service does (announced) or as a
// library would (not), and puts the one before back when it goes.
class ScopedDisposition {
 public:
  ScopedDisposition(int signal, void (*handler)(int), bool announced = true) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    ok_ = announced ? ChangeSignalAction(signal, action, &previous_) == 0
                    : ::sigaction(signal, &action, &previous_) == 0;
  }
  ~ScopedDisposition() {
    if (ok_) ChangeSignalAction(signal_, previous_);
  }
  bool ok() const { return ok_; }

 private:
  int signal_;
  struct sigaction previous_ {};
  bool ok_ = false;
};

}  // namespace

// What the kernel has is what is reported: a handler and an ignored signal
// count, the default does not; announced changes are seen at once.
TEST(SignalDispositions, HandledAndIgnoredSignalsAreTheNonDefaultOnes) {
  ForgetSignalDispositions();
  const std::uint64_t before = NonDefaultSignals();
  ASSERT_EQ(before & (Bit(SIGUSR2) | Bit(SIGWINCH) | Bit(SIGRTMIN + 5)), 0u)
      << "the test runs with these at their default";
  {
    ScopedDisposition handled(SIGUSR2, OnSignal);
    ScopedDisposition ignored(SIGWINCH, SIG_IGN);
    ScopedDisposition realtime(SIGRTMIN + 5, SIG_IGN);
    ASSERT_TRUE(handled.ok() && ignored.ok() && realtime.ok());
    const std::uint64_t during = NonDefaultSignals();
    EXPECT_EQ(during & Bit(SIGUSR2), Bit(SIGUSR2));
    EXPECT_EQ(during & Bit(SIGWINCH), Bit(SIGWINCH));
    EXPECT_EQ(during & Bit(SIGRTMIN + 5), Bit(SIGRTMIN + 5));
  }
  EXPECT_EQ(NonDefaultSignals(), before) << "the defaults put back are seen once announced";
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  EXPECT_EQ(ChangeSignalAction(SIGKILL, ignore), EINVAL) << "a refused change says why";
}

// A change nobody announces (a library's) is seen by the runs that start
// once the answer kept has grown old.
TEST(SignalDispositions, AnUnannouncedChangeIsSeenOnceTheAnswerHasAged) {
  ForgetSignalDispositions();
  ASSERT_EQ(NonDefaultSignals() & Bit(SIGURG), 0u);
  ScopedDisposition ignored(SIGURG, SIG_IGN, false);
  ASSERT_TRUE(ignored.ok());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((NonDefaultSignals() & Bit(SIGURG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kDispositionsKeptFor / 4);
  }
  EXPECT_EQ(NonDefaultSignals() & Bit(SIGURG), Bit(SIGURG));
}
