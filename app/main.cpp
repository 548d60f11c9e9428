#include <unistd.h>

#include <cstdio>

#include "app/VovodeRozaApp.h"
#include "platform/ThreadEndedEvent.h"

int main(int argc, char** argv) {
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
