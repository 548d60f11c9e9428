/*
 * Checks ParseOperatorCommand against a table of argument lists, each with the kind, -json,
 * service name, task id, run count and presence of an error it must give. The cases cover letter
 * case and "/" switches, "-n" as a service name versus a count, "-SN:", a command word after other
 * switches, and rejected counts, extra arguments and unknown switches.
 */
#include "app/OperatorCommands.h"

#include <gtest/gtest.h>

namespace {

TEST(OperatorCommandTest, SwitchesAreReadLikeTheServicesOwn) {
  struct Case {
    std::vector<std::string> args;
    tagOperatorCommand::Kind kind;
    bool json;
    std::string serviceName;
    std::string taskId;
    std::size_t count;
    bool error;
  } cases[] = {
      {{"vr"}, tagOperatorCommand::None, false, "", "", 20, false},
      {{"vr", "-install"}, tagOperatorCommand::None, false, "", "", 20, false},
      {{"vr", "-status"}, tagOperatorCommand::Status, false, "", "", 20, false},
      {{"vr", "/STATUS", "-Json"}, tagOperatorCommand::Status, true, "", "", 20, false},
      {{"vr", "-status", "-n", "Svc2"}, tagOperatorCommand::Status, false, "Svc2", "", 20, false},
      {{"vr", "-status", "-SN:Svc3"}, tagOperatorCommand::Status, false, "Svc3", "", 20, false},
      {{"vr", "-history"}, tagOperatorCommand::History, false, "", "", 20, false},
      {{"vr", "-history", "17", "-n", "5"}, tagOperatorCommand::History, false, "", "17", 5, false},
      {{"vr", "-n", "3", "-history", "-json"}, tagOperatorCommand::History, true, "", "", 3, false},
      {{"vr", "-history", "-n", "0"}, tagOperatorCommand::History, false, "", "", 20, true},
      {{"vr", "-history", "-n", "many"}, tagOperatorCommand::History, false, "", "", 20, true},
      {{"vr", "-history", "-n", "99999999999"}, tagOperatorCommand::History, false, "", "", 20, true},
      {{"vr", "-history", "1", "2"}, tagOperatorCommand::History, false, "", "1", 20, true},
      {{"vr", "-status", "-verbose"}, tagOperatorCommand::Status, false, "", "", 20, true},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // The joined arguments name the failing case in each failure message.
    SCOPED_TRACE(joined);
    tagOperatorCommand command = ParseOperatorCommand(c.args);
    EXPECT_EQ(command.kind, c.kind);
    // A non-command such as "-install" is checked by its kind alone, since its other fields are
    // left for the service's own switches.
    if (c.kind == tagOperatorCommand::None) continue;
    EXPECT_EQ(command.json, c.json);
    EXPECT_EQ(command.serviceName, c.serviceName);
    EXPECT_EQ(command.taskId, c.taskId);
    EXPECT_EQ(command.count, c.count);
    // Only whether an error is set is compared, not its text. A failure prints the text.
    EXPECT_EQ(!command.error.empty(), c.error) << command.error;
  }
}

}  // namespace
