// The control port's road from received bytes to the answer, without a
// database: the gate, the command split and match, the argument checks of
// every command, and the statements of the data-maintenance commands, which
// are captured instead of sent. Nothing is started: the script-run bound is 0,
// so an accepted script path ends in the "busy" answer, and the task lists
// are empty.
//
// Input: byte 0 chooses the sender (address and port), byte 1 the database's
// code page; the rest is the datagram, cut at its first NUL as the listener
// does.

#include <sys/stat.h>

#include <memory>

#include "control/CommandProtocol.h"
#include "control/ControlAnswers.h"
#include "control/DataMaintenance.h"
#include "control/DatagramGate.h"
#include "control/TaskCommands.h"
#include "fuzz/FuzzSupport.h"
#include "tasks/TaskBoard.h"
#include "util/TextConvert.h"

namespace {

constexpr int kListenerPort = 4710;

// A byte-wise escape as the server's, for the captured statements.
std::string Escape(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    switch (c) {
      case '\0': escaped += "\\0"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\x1a': escaped += "\\Z"; break;
      case '\\': case '\'': case '"': escaped += '\\'; escaped += c; break;
      default: escaped += c;
    }
  }
  return escaped;
}

// The statement with every quoted text replaced by "?": what the server
// reads as code.
std::string Skeleton(std::string_view statement) {
  std::string skeleton;
  for (size_t i = 0; i < statement.size(); ++i) {
    const char c = statement[i];
    if (c != '\'' && c != '"') {
      skeleton += c;
      continue;
    }
    size_t j = i + 1;
    for (; j < statement.size() && statement[j] != c; ++j) {
      if (statement[j] == '\\') ++j;
    }
    FuzzCheck(j < statement.size(), "every quoted text of a statement is closed");
    skeleton += '?';
    i = j;
  }
  return skeleton;
}

void CheckStatement(const std::string& statement) {
  FuzzCheck(statement.rfind("update ", 0) == 0, "a statement is an update");
  const std::string skeleton = Skeleton(statement);
  FuzzCheck(skeleton.find(';') == skeleton.size() - 1, "a statement is one statement");
  FuzzCheck(skeleton.find('#') == std::string::npos && skeleton.find("--") == std::string::npos &&
                skeleton.find("/*") == std::string::npos,
            "a statement holds no comment");
  FuzzCheck(skeleton.find(" where ") == skeleton.rfind(" where "), "a statement has at most one condition");
}

struct tagHarness {
  tagHarness() {
    const std::string webRoot = ScratchFolder() + "/webroot";
    ::mkdir(webRoot.c_str(), 0700);
    ::mkdir((webRoot + "/task").c_str(), 0700);
    WriteScratchFile(webRoot + "/task/a.php", "<?php echo '+OK';");
    WriteScratchFile(webRoot + "/task/b.txt", "text");
    tagTaskEnvironment environment;
    environment.webRoot = webRoot;
    board = std::make_shared<CTaskBoard>(environment);
    tagControlSettings settings;
    settings.allowEveryone = false;
    std::string bad;
    ParseAddressRanges("127.0.0.0/8 10.0.0.0/8 ::1", settings.allowFrom, bad);
    settings.maxDatagramsPerSecond = 50;
    gate = std::make_unique<CDatagramGate>(settings);
    gate->SetListener(kListenerPort, {*ParseIpAddress("192.168.1.5")});
  }
  std::shared_ptr<CTaskBoard> board;
  std::unique_ptr<CDatagramGate> gate;
  long long second = 0;
};

std::string Answer(tagHarness& harness, std::string_view text, int codePage) {
  const tagCommandLine line = SplitCommand(text);
  const std::optional<CommandKind> kind = CommandKindOf(line.command);
  if (!kind) return WireText(answers::kInvalidCommand);
  switch (*kind) {
    case CommandKind::Maintenance: {
      const std::optional<std::string> statement =
          MaintenanceStatement(line.command, line.arguments, codePage, Escape);
      if (!statement) return WireText(answers::kBadArguments);
      CheckStatement(*statement);
      return std::string(answers::kOk);
    }
    case CommandKind::ExecHttpTask: {
      const std::string answer = ExecHttpTask(*harness.board, line.arguments, 0);
      if (answer == WireText(answers::kTooManyScriptRuns)) {
        FuzzCheck(line.arguments.ends_with("/a.php") && line.arguments.find("..") == std::string::npos,
                  "only the one script below the web root passes the path check");
      }
      return answer;
    }
    case CommandKind::RunTaskNow:
      return RunTaskNow(*harness.board, line.arguments, codePage);
    case CommandKind::ReloadAllTasks:
      return ReloadAllTasks(0, harness.board.get());
    case CommandKind::ReloadTask:
      return ReloadTask(0, line.arguments);
    case CommandKind::ReloadExtUser:
      return ReloadExtUser(0, harness.board.get());
  }
  return std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  static tagHarness harness;
  if (size < 2) return 0;
  static const char* const kSenders[] = {"127.0.0.1", "10.0.0.9", "192.168.1.5", "::1", "172.16.0.1", "fe80::1"};
  const char* sender = kSenders[(data[0] & 0x0f) % 6];
  const int senderPort = (data[0] & 0x10) != 0 ? kListenerPort : 50000;
  const int codePage = (data[1] & 1) != 0 ? CP_UTF8 : CP_GBK;
  std::string_view text = InputText(data + 2, size - 2).substr(0, 65535);
  text = text.substr(0, text.find('\0'));

  // Every input in a second of its own, but a few in the same one now and
  // then, so the count is reached too.
  if ((data[1] & 0x80) == 0) ++harness.second;
  const auto now = CDatagramGate::TimePoint(std::chrono::seconds(harness.second));
  const DatagramVerdict verdict = harness.gate->Admit(*ParseIpAddress(sender), senderPort, text, now);
  if (verdict != DatagramVerdict::Serve) {
    harness.gate->ShouldLog(verdict, *ParseIpAddress(sender), now);
    return 0;
  }
  if (text.empty()) return 0;
  if (IsEchoRequest(text)) return 0;
  const std::string answer = Answer(harness, text, codePage);
  FuzzCheck(!answer.empty(), "every served command is answered");
  FuzzCheck(answer.find('\r') == std::string::npos || answer.rfind(WireText("查询不到ID为（"), 0) == 0,
            "an answer is one line, unless it carries the received id");
  return 0;
}
