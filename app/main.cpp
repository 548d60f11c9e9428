#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/OperatorCommands.h"
#include "app/VovodeRozaApp.h"
#include "platform/FileSystem.h"
#include "platform/ThreadEndedEvent.h"

int main(int argc, char** argv) {
  // -status and -history answer from a prompt and end; they are not
  // actions of the service framework.
  tagOperatorCommand operatorCommand = ParseOperatorCommand(std::vector<std::string>(argv, argv + argc));
  if (operatorCommand.kind != tagOperatorCommand::None) {
    std::string modulePath = GetModuleFileName();
    if (modulePath.empty()) modulePath = argv[0];
    return RunOperatorCommand(operatorCommand, modulePath, std::cout, std::cerr);
  }
  int code = theApp.Run(argc, argv);
  // Workers of tasks that outlive a stop may still be running, like their
  // children, which go on by themselves. The process ends here without
  // tearing down what those threads still use.
  JoinEndedMessageThreads();
  if (UnjoinedMessageThreadCount() != 0) {
    std::fflush(nullptr);
    _exit(code);
  }
  return code;
}
