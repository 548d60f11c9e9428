/*
 * Checks that only ON, 1 and TRUE, in any letter case, mark a cluster node.
 */
#include "cluster/MultiPrimary.h"

#include <gtest/gtest.h>

#include <string>

TEST(MultiPrimary, OnlyARunningClusterNodeTurnsTheModeOff) {
  struct Case {
    std::optional<std::string> wsrepOn;
    bool node;
  } const cases[] = {
      {"ON", true},  {"on", true},   {"1", true},    {"TRUE", true}, {"OFF", false},
      {"0", false},  {"", false},    {"ONE", false}, {std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A missing variable stays an empty optional, which is a different case from the empty string.
    std::optional<std::string_view> value;
    if (c.wsrepOn) value = *c.wsrepOn;
    EXPECT_EQ(IsMultiPrimaryNode(value), c.node) << c.wsrepOn.value_or("<no variable>");
  }
}
