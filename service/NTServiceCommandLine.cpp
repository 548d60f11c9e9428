// The command line of the service's executable and the action it asks for.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "log/FormatString.h"
#include "log/ServiceLog.h"
#include "platform/ConsoleControl.h"
#include "platform/FileSystem.h"
#include "service/MessageTable.h"
#include "service/NTService.h"
#include "service/NTServiceTerminateException.h"
#include "service/ServiceTexts.h"
#include "util/StringUtil.h"

namespace {

// Splits this process's /proc/self/cmdline at each NUL byte. The trailing NUL ends the loop
// without adding an empty entry, so "a\0b\0" gives {"a", "b"}, while an empty argument in the
// middle ("a\0\0b") stays as an empty string. A file that cannot be read gives an empty list.
std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string all = buffer.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// An argument is a switch when it starts with "-" or "/"; the empty string is not one.
bool IsSwitch(const std::string& arg) { return !arg.empty() && (arg[0] == '-' || arg[0] == '/'); }

bool IsOption(const std::string& arg, char letter) {
  // Matches exactly two characters: a switch sign, then the letter in either case. For 'n' it
  // accepts "-n", "/n", "-N" and "/N". The case mapping expects a lower-case letter.
  return arg.size() == 2 && IsSwitch(arg) && (arg[1] == letter || arg[1] == letter - 'a' + 'A');
}

// Overwrites a text's bytes with zeros before it is cleared.
void Wipe(std::string& text) {
  // Writing through a volatile pointer makes each zero store take place before clear() drops the
  // length.
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = '\0';
  text.clear();
}

}  // namespace

// Uses the stored arguments when there are any, else the process's own, and skips the first one
// (the program). "-n" and "-d" take the following argument as their value. Every other argument
// goes to info.ParseParam, without its sign when it is a switch.
void CNTService::ParseCommandLine(CNTServiceCommandLineInfo& info) {
  std::vector<std::string> args = arguments.empty() ? ProcessArguments() : arguments;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool hasNext = i + 1 < args.size();
    // A trailing "-n" or "-d" has no value, so it falls through and reaches ParseParam as a plain
    // flag.
    if ((IsOption(arg, 'n') || IsOption(arg, 'd')) && hasNext) {
      if (IsSwitch(args[i + 1])) continue;  // dropped; the next one in its own turn
      if (IsOption(arg, 'n')) {
        // One value sets both the service name and the display name; ProcessShellCommand may later
        // replace them from the SN: and SDN: options.
        serviceName = args[i + 1];
        displayName = args[i + 1];
      } else {
        dependencyName = args[i + 1];
      }
      // Skips the value so that it is not parsed as an argument of its own.
      ++i;
      continue;
    }
    bool isLast = i + 1 == args.size();
    // The switch still reaches ParseParam below as "s", which matches no word or prefix there.
    if (arg == "-s" || arg == "/s") consoleOutput = true;  // lower case only
    if (IsSwitch(arg)) {
      info.ParseParam(arg.substr(1), true, isLast);
    } else {
      info.ParseParam(arg, false, isLast);
    }
  }
}

// With silent set nothing is printed; otherwise consoleOutput decides between standard output and
// standard error.
void CNTService::ShowError(const std::string& text, bool silent) {
  if (silent) return;
  if (consoleOutput) {
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
  } else {
    // Where a message box would open, the text goes to standard error.
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }
}

// Applies the name, display name and description options, each only where its allow flag is set,
// before the action runs, so every action below uses them. Returns 0 on success or an error
// number.
int CNTService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
  if (allowNameOption && !info.nameOption.empty()) serviceName = info.nameOption;
  if (allowDisplayNameOption && !info.displayNameOption.empty()) {
    displayName = info.displayNameOption;
    eventLog.sourceName = info.displayNameOption;
  }
  if (allowDescriptionOption && !info.descriptionOption.empty()) description = info.descriptionOption;

  int result = 0;
  switch (info.action) {
    case CNTServiceCommandLineInfo::ActionRun:
      if (!StartDispatcher()) {
        result = errno;
        WriteLog(1024, "运行服务错误：%ld", static_cast<long>(result));
      }
      break;
    case CNTServiceCommandLineInfo::ActionStart:
    case CNTServiceCommandLineInfo::ActionPause:
    case CNTServiceCommandLineInfo::ActionContinue:
    case CNTServiceCommandLineInfo::ActionStop: {
      // Both tables are indexed by the action: its values 1 to 4 map to the SetServiceState
      // requests 0 to 3, and slot 0 is never used. For ActionStop (4), the request is 3 and the
      // text is IDS_CANNOT_STOP.
      static const int kRequest[] = {0, 0, 1, 2, 3};
      static const int kText[] = {0, IDS_CANNOT_START, IDS_CANNOT_PAUSE, IDS_CANNOT_CONTINUE, IDS_CANNOT_STOP};
      int errorCode = 0;
      // Polls the state every 250 ms for up to info.timeout milliseconds.
      if (!SetServiceState(kRequest[info.action], errorCode, info.timeout, 250)) {
        result = errorCode;
        // The user sees what could not be done; the stage that failed is in
        // the service log.
        if (info.action == CNTServiceCommandLineInfo::ActionStart && !startFailureText.empty()) {
          // The service's own start routine said why (it is in the log too).
          ShowError(InsertStrings(ServiceUserText(MapResourceId(kText[info.action])), {startFailureText}),
                    info.silent);
        } else {
          // Otherwise the text is built from the action's message and the error number.
          ShowError(FormatErrorText(kText[info.action], errorCode, false), info.silent);
        }
      }
      break;
    }
    case CNTServiceCommandLineInfo::ActionInstall: {
      // The executable's path falls back to the first stored argument. A path with a space is
      // quoted, so /opt/my svc/svc becomes "/opt/my svc/svc" in the image path.
      std::string path = GetModuleFileName();
      if (path.empty() && !arguments.empty()) path = arguments[0];
      imagePath = path.find(' ') != std::string::npos ? "\"" + path + "\"" : path;
      // Each allowed name option is appended as its own quoted switch, in the prefix form that
      // ParseParam reads back.
      if (allowNameOption && !info.nameOption.empty()) imagePath += " \"" + FormatString("/SN:%s", info.nameOption.c_str()) + "\"";
      if (allowDisplayNameOption && !info.displayNameOption.empty()) {
        imagePath += " \"" + FormatString("/SDN:%s", info.displayNameOption.c_str()) + "\"";
      }
      if (allowDescriptionOption && !info.descriptionOption.empty()) {
        imagePath += " \"" + FormatString("/SD:%s", info.descriptionOption.c_str()) + "\"";
      }
      // The extra command line is appended unquoted, as given.
      if (allowCommandLineOption && !info.commandLineOption.empty()) imagePath += " " + info.commandLineOption;
      if (!info.userOption.empty()) {
        // The credentials move into the service's fields and their copies in info are zeroed;
        // Install then zeroes the fields in turn.
        userName = info.userOption;
        Wipe(info.userOption);
      }
      if (!info.passwordOption.empty()) {
        password = info.passwordOption;
        Wipe(info.passwordOption);
      }
      // This only turns auto start on; when autoStart is false, the start type keeps its current
      // value.
      if (info.autoStart) startType = SERVICE_AUTO_START;
      std::string errorText;
      int errorCode = 0;
      if (!Install(errorText, errorCode)) {
        // A failure without its own error number still returns -1, never 0.
        result = errorCode != 0 ? errorCode : -1;
        ShowError(errorText, info.silent);
      }
      break;
    }
    case CNTServiceCommandLineInfo::ActionUninstall: {
      std::string errorText;
      int errorCode = 0;
      if (!Uninstall(errorText, errorCode, info.timeout)) {
        result = errorCode != 0 ? errorCode : -1;
        ShowError(errorText, info.silent);
      }
      break;
    }
    case CNTServiceCommandLineInfo::ActionDebug:
      try {
        // A terminate exception ends the run with its exit code; any other exception passes on to
        // the caller.
        DebugRun();
      } catch (const CNTServiceTerminateException& e) {
        result = static_cast<int>(e.win32ExitCode);
      }
      break;
    case CNTServiceCommandLineInfo::ActionHelp:
      ShowHelp();
      break;
    default:
      break;
  }
  return result;
}

// Runs ServiceMain in this process with the run switches removed ("-debug", "/app", "-console" and
// the like, in any case). The first argument is kept even if it matches. For {"svc", "-Debug",
// "-T:5"}, ServiceMain gets argc 2 and {"svc", "-T:5"}.
void CNTService::DebugRun() {
  std::vector<std::string> args = arguments.empty() ? ProcessArguments() : arguments;
  std::vector<std::string> kept;
  for (size_t i = 0; i < args.size(); ++i) {
    bool runSwitch = false;
    for (const char* s : {"-debug", "/debug", "-app", "/app", "-application", "/application", "-console", "/console"}) {
      if (i > 0 && EqualsNoCase(args[i], s)) runSwitch = true;
    }
    if (!runSwitch) kept.push_back(args[i]);
  }
  std::vector<char*> argv;
  // argv points into the strings held by kept, which must not change until ServiceMain returns;
  // like a C argv, the list ends in a null pointer.
  for (std::string& a : kept) argv.push_back(a.data());
  argv.push_back(nullptr);

  AddConsoleCtrlHandler(&ConsoleCtrlTrampoline);
  bool terminated = false;
  // The exception is copied out of its handler so that the console handler can be removed before
  // the exception is thrown again.
  CNTServiceTerminateException terminate(0, 0);
  try {
    ServiceMain(static_cast<int>(kept.size()), argv.data());
  } catch (const CNTServiceTerminateException& e) {
    terminated = true;
    terminate = e;
  }
  // The console events stop with the run: nothing is left to stop after it.
  RemoveConsoleCtrlHandler(&ConsoleCtrlTrampoline);
  if (terminated) throw terminate;
}
