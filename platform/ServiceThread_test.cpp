#include "platform/ServiceThread.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Whether the calling thread has an alternate signal stack.
bool HasSignalStack() {
  stack_t current{};
  return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

// A thread of the service runs its body with an alternate signal stack; a
// plain thread of the library has none (so the check can tell them apart),
// except under the address sanitizer, whose runtime gives every thread one.
TEST(ServiceThreadTest, TheThreadRunsItsBodyWithAnAlternateSignalStack) {
  bool plain = true;
  std::thread([&plain] { plain = HasSignalStack(); }).join();
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_FALSE(plain);
#endif

  bool started = false;
  int moved = 0;
  auto value = std::make_unique<int>(7);  // a body that can only be moved
  std::thread thread = StartThread([&started, &moved, value = std::move(value)] {
    started = HasSignalStack();
    moved = *value;
  });
  thread.join();
  EXPECT_TRUE(started);
  EXPECT_EQ(moved, 7);
}

// Nothing in the service's own code starts a thread any other way: a thread
// made past StartThread would run without an alternate signal stack, and a
// stack overflow on it would leave no crash dump. Test programs, benchmarks
// and fuzzers may.
TEST(ServiceThreadTest, TheServiceStartsItsThreadsOnlyThroughStartThread) {
  const std::filesystem::path root = VR_SOURCE_DIR;
  const std::regex otherStart(
      R"(std::thread\s*[({]|std::thread\s+\w+\s*[({]|std::jthread|std::async\s*\(|pthread_create|)"
      R"(MHD_USE_INTERNAL_POLLING_THREAD|MHD_USE_THREAD_PER_CONNECTION|MHD_USE_SELECT_INTERNALLY|)"
      R"(MHD_USE_POLL_INTERNALLY|MHD_USE_EPOLL_INTERNALLY|MHD_OPTION_THREAD_POOL_SIZE)");
  const std::vector<std::string> skipped = {"tests", "bench", "fuzz", "demo", "docs", "scripts"};
  std::vector<std::string> offenders;
  std::size_t scanned = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::filesystem::path relative = std::filesystem::relative(it->path(), root);
    const std::string first = relative.begin()->string();
    if (it->is_directory()) {
      if (it.depth() == 0 && (first.rfind("build", 0) == 0 || first[0] == '.' ||
                              std::find(skipped.begin(), skipped.end(), first) != skipped.end())) {
        it.disable_recursion_pending();
      }
      continue;
    }
    const std::string name = relative.filename().string();
    const std::string extension = relative.extension().string();
    if ((extension != ".cpp" && extension != ".h") || name.find("_test") != std::string::npos ||
        name.find("Test") != std::string::npos || relative == "platform/ServiceThread.h") {
      continue;
    }
    std::ifstream file(it->path());
    std::stringstream text;
    text << file.rdbuf();
    ++scanned;
    const std::string content = text.str();
    if (std::regex_search(content, otherStart)) offenders.push_back(relative.string());
  }
  EXPECT_GT(scanned, 100u) << "the source tree was not found at " << root;
  EXPECT_TRUE(offenders.empty()) << ::testing::PrintToString(offenders);
}

}  // namespace
