/*
 * Parses control datagrams and dispatches them through the kCommands table.
 * CServerSocket::HandleCommand answers echo requests at once. It hands commands that need the
 * database to dbCommands_, whose answer is sent from another thread, and answers reload requests
 * with +OK before posting them to the scheduler thread. Every other command runs inline. EntryOf
 * and CommandKindOf both search the table by exact, upper-cased name.
 */
#include "control/CommandProtocol.h"

#include <chrono>
#include <optional>

#include "control/ControlAnswers.h"
#include "control/DataMaintenance.h"
#include "control/DbLockedAnswer.h"
#include "control/ServerSocket.h"
#include "control/TaskCommands.h"
#include "db/DbConnection.h"
#include "tasks/TaskBoard.h"

namespace {

using MaintenanceHandler = std::string (*)(CDbConnection&, const std::string&, std::string_view);

struct tagCommandEntry {
  std::string_view name;
  CommandKind kind;
  // Maintenance only: the handler, and what is logged and answered when it
  // throws.
  MaintenanceHandler handler = nullptr;
  const char* failureLabel = nullptr;
  std::string_view failureAnswer;
};

// The table is searched front to back by exact name. The four SYSLOG commands share UpdateOrg,
// which is also given the command name. Unlike the other maintenance rows, USER_PRIV_UPD answers
// kDbFailure, without the pointer to the log.
constexpr tagCommandEntry kCommands[] = {
    {"SYSLOG_3", CommandKind::Maintenance, UpdateOrg, "UpdateOrg Lock MySQL异常", answers::kDbFailureSeeLog},
    {"SYSLOG_4", CommandKind::Maintenance, UpdateOrg, "UpdateOrg Lock MySQL异常", answers::kDbFailureSeeLog},
    {"SYSLOG_6", CommandKind::Maintenance, UpdateOrg, "UpdateOrg Lock MySQL异常", answers::kDbFailureSeeLog},
    {"SYSLOG_7", CommandKind::Maintenance, UpdateOrg, "UpdateOrg Lock MySQL异常", answers::kDbFailureSeeLog},
    {"FILE_SORT_UPD", CommandKind::Maintenance, UpdateFileSort, "UpdateFileSort Lock MySQL异常",
     answers::kDbFailureSeeLog},
    {"USER_PRIV_UPD", CommandKind::Maintenance, UpdateUserPriv, "UpdateUserPriv Lock MySQL异常", answers::kDbFailure},
    {"INTERFACE_UPD", CommandKind::Maintenance, UpdateInterface, "UpdateInterface Lock MySQL异常",
     answers::kDbFailureSeeLog},
    {"EXEC_HTTP_TASK", CommandKind::ExecHttpTask, nullptr, nullptr, {}},
    {"DB_BACKUP", CommandKind::RunTaskNow, nullptr, nullptr, {}},
    {"RELOAD_ALL_TASK", CommandKind::ReloadAllTasks, nullptr, nullptr, {}},
    {"RELOAD_TASK", CommandKind::ReloadTask, nullptr, nullptr, {}},
    {"RELOAD_EXTUSER", CommandKind::ReloadExtUser, nullptr, nullptr, {}},
};

std::string RunCommand(const tagControlContext& context, const tagCommandEntry& entry, const tagCommandLine& line,
                       const std::function<bool(int kind)>& mayLogRefusal = {}) {
  switch (entry.kind) {
    case CommandKind::Maintenance:
      // AnswerUnderDbLock runs the handler while DbLock is held, and turns a thrown exception into
      // the row's log label and its failure answer.
      return AnswerUnderDbLock(entry.failureLabel, entry.failureAnswer,
                               [&] { return entry.handler(*context.db, line.command, line.arguments); });
    case CommandKind::ExecHttpTask:
      return ExecHttpTask(*context.board, line.arguments, context.settings.maxScriptRuns, mayLogRefusal);
    case CommandKind::RunTaskNow:
      return RunTaskNow(*context.board, line.arguments, context.db->CodePage());
    case CommandKind::ReloadAllTasks:
      return ReloadAllTasks(context.schedulerThread, context.board.get());
    case CommandKind::ReloadTask:
      return ReloadTask(context.schedulerThread, line.arguments);
    case CommandKind::ReloadExtUser:
      return ReloadExtUser(context.schedulerThread, context.board.get());
  }
  // Reached only for a kind outside the enumeration.
  return WireText(answers::kInvalidCommand);
}

// The reload a command asks for, when it is one.
std::optional<tagReloadRequest> AskReload(const tagControlContext& context, const tagCommandEntry* entry,
                                          const tagCommandLine& line) {
  // Only the three reload kinds give a request; the caller then answers at once instead of running
  // the command.
  if (entry == nullptr) return std::nullopt;
  switch (entry->kind) {
    case CommandKind::ReloadAllTasks:
      return AskReloadAllTasks(context.board.get());
    case CommandKind::ReloadTask:
      return AskReloadTask(line.arguments);
    case CommandKind::ReloadExtUser:
      return AskReloadExtUser(context.board.get());
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<CommandKind> CommandKindOf(std::string_view command) {
  for (const tagCommandEntry& entry : kCommands) {
    if (command == entry.name) return entry.kind;
  }
  return std::nullopt;
}

bool IsEchoRequest(std::string_view text) { return text.size() >= 2 && text[0] == 0x31 && text[1] == 0x01; }

tagCommandLine SplitCommand(std::string_view text) {
  tagCommandLine line;
  const size_t blank = text.find(' ');
  // With no blank, substr(0, npos) takes the whole text and the arguments stay empty. For example,
  // "reload_task 12\r\n" gives command RELOAD_TASK and arguments "12\r\n". A leading blank gives
  // an empty command, which matches no entry.
  line.command.assign(text.substr(0, blank));
  if (blank != std::string_view::npos) line.arguments.assign(text.substr(blank + 1));
  for (char& c : line.command) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return line;
}

namespace {

const tagCommandEntry* EntryOf(std::string_view command) {
  for (const tagCommandEntry& entry : kCommands) {
    if (command == entry.name) return &entry;
  }
  return nullptr;
}

bool EntryNeedsDatabase(const tagCommandEntry* entry, bool tasksShared) {
  // A null entry is an unknown command: it never needs the database and ends in the
  // invalid-command answer.
  return entry != nullptr &&
         (entry->kind == CommandKind::Maintenance || entry->kind == CommandKind::RunTaskNow ||
          (tasksShared && entry->kind == CommandKind::ExecHttpTask));
}

}  // namespace

bool NeedsDatabase(std::string_view text, bool tasksShared) {
  return EntryNeedsDatabase(EntryOf(SplitCommand(text).command), tasksShared);
}

std::string AnswerCommand(const tagControlContext& context, std::string_view text,
                          const std::function<bool(int kind)>& mayLogRefusal) {
  const tagCommandLine line = SplitCommand(text);
  if (const tagCommandEntry* entry = EntryOf(line.command)) return RunCommand(context, *entry, line, mayLogRefusal);
  return WireText(answers::kInvalidCommand);
}

void CServerSocket::HandleCommand(std::string_view text, const std::string& address, int port) {
  tagSender sender;
  // When the address does not parse, the sender keeps its default address and socket address, and
  // only its port is set.
  const std::optional<tagIpAddress> parsed = ParseIpAddress(address);
  if (parsed) {
    sender.address = *parsed;
    MakeSocketAddress(*parsed, port, family_, sender.socketAddress, sender.length);
  }
  sender.port = port;
  HandleCommand(text, sender);
}

void CServerSocket::HandleCommand(std::string_view text, const tagSender& sender) {
  if (IsEchoRequest(text)) {
    SendDatagram(text, sender);  // the result is of no interest
    return;
  }
  tagCommandLine line = SplitCommand(text);
  const tagCommandEntry* entry = EntryOf(line.command);
  // A sender's refused script paths: one line a minute per kind of refusal.
  auto mayLogRefusal = [this, address = sender.Text()](int kind) {
    return refusals_.ShouldLog(address, kind, std::chrono::steady_clock::now());
  };
  // Tasks count as shared only when the board exists and has a cluster attached.
  if (EntryNeedsDatabase(entry, context_.board != nullptr && context_.board->cluster != nullptr)) {
    std::string name = line.command;
    // A run-now is answered within the runner's limit also when its start
    // meets a server that does not answer; it then does not run.
    const bool answerWithin = entry->kind == CommandKind::RunTaskNow;
    // A run-now comes after the reloads asked before it: it waits until
    // they have begun, and then for DbLock behind them.
    CDbCommandRunner::Ready ready;
    if (entry->kind == CommandKind::RunTaskNow && context_.board != nullptr) {
      // The count of reloads asked is read now, on receipt, so the run waits only for reloads
      // asked before it and not for later ones.
      ready = [board = context_.board, before = context_.board->Reloads.Asked()](
                  std::chrono::steady_clock::time_point deadline) { return board->Reloads.WaitBegun(before, deadline); };
    }
    dbCommands_.Run(
        std::move(name), [this, command = std::string(text), mayLogRefusal] { return AnswerCommand(context_, command, mayLogRefusal); },
        [this, address = sender.Text(), port = sender.port](std::string_view answer) {
          SendReply(answer, address, port);
        },
        answerWithin, std::move(ready));
    return;
  }
  if (std::optional<tagReloadRequest> reload = AskReload(context_, entry, line)) {
    // Numbered before the answer, posted after it: the answer never waits
    // for the scheduler thread, and what is asked after it is ordered after
    // the reload all the same.
    SendReply(answers::kOk, sender);
    PostReload(context_.schedulerThread, *reload, context_.board.get());
    return;
  }
  // What is left runs on this thread: commands that need no database are answered inline, and an
  // unknown command gets the invalid-command answer.
  SendReply(entry != nullptr ? RunCommand(context_, *entry, line, mayLogRefusal) : WireText(answers::kInvalidCommand),
            sender);
}
