#include "tasks/ReloadBarrier.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

TEST(ReloadBarrier, ARunWaitsForTheReloadsAskedBeforeItAndNoLonger) {
  CReloadBarrier reloads;
  EXPECT_EQ(reloads.Asked(), 0u);
  EXPECT_TRUE(reloads.WaitBegun(reloads.Asked(), Clock::now())) << "nothing asked: nothing to wait for";
  const std::uint64_t first = reloads.Ask();
  const std::uint64_t second = reloads.Ask();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(reloads.Asked(), 2u);
  EXPECT_FALSE(reloads.WaitBegun(first, Clock::now() + std::chrono::milliseconds(20)));

  // The scheduler begins the second reload while a run waits for it; the
  // first one, made before it, counts as begun too.
  std::thread scheduler([&] {
    reloads.Begin(first);
    reloads.Begin(second);
  });
  EXPECT_TRUE(reloads.WaitBegun(second, Clock::now() + std::chrono::seconds(60)));
  scheduler.join();
  EXPECT_TRUE(reloads.WaitBegun(first, Clock::now()));
  reloads.Begin(first);  // an older number never moves it back
  EXPECT_TRUE(reloads.WaitBegun(second, Clock::now()));

  // A reload that will never begin (the scheduler has ended) is not waited for.
  const std::uint64_t third = reloads.Ask();
  EXPECT_FALSE(reloads.WaitBegun(third, Clock::now()));
  std::thread ending([&] { reloads.Abandon(); });
  EXPECT_TRUE(reloads.WaitBegun(third, Clock::now() + std::chrono::seconds(60)));
  ending.join();
}

}  // namespace
