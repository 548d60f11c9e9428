#pragma once
// What the command line asks of this run: the action and the options that
// come with it.

#include <cstdint>
#include <string>

class CNTServiceCommandLineInfo {
 public:
  enum Action : int32_t {
    ActionRun = 0,        // run as a service under the service manager
    ActionStart = 1,      // start the installed service
    ActionPause = 2,      // pause it
    ActionContinue = 3,   // continue it
    ActionStop = 4,       // stop it
    ActionInstall = 5,    // install the service
    ActionUninstall = 6,  // remove it
    ActionDebug = 7,      // run the service in the foreground
    ActionHelp = 8,       // show the usage text
  };

  CNTServiceCommandLineInfo() = default;
  virtual ~CNTServiceCommandLineInfo() = default;

  // One argument without its leading "-" or "/" (`isFlag` tells whether it
  // had one). Words and prefixes are compared without regard to case; values
  // keep their case. Anything else is ignored.
  virtual void ParseParam(const std::string& param, bool isFlag, bool isLast);

  int32_t action = ActionRun;
  int32_t timeout = 5000;  // ms, "T:"
  bool silent = false;
  std::string commandLineOption;  // "SCL:"
  std::string nameOption;         // "SN:"
  std::string displayNameOption;  // "SDN:"
  std::string descriptionOption;  // "SD:"
  std::string userOption;         // "U:"
  std::string passwordOption;     // "P:"
  bool autoStart = true;
};
