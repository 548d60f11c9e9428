#pragma once
// The control protocol: one datagram holds one command, one datagram holds
// its answer.
//
// Request: the datagram's bytes up to its first NUL. If they begin with the
// bytes 0x31 0x01 they are an echo request, sent back unchanged. Otherwise
// everything before the first blank is the command, matched without regard to
// the case of ASCII letters, and everything after that blank (possibly empty,
// possibly with more blanks, a trailing CR or LF included) is the arguments
// text, kept byte for byte in the database's character set.
//
// Commands, tested in this order:
//   SYSLOG_3, SYSLOG_4, SYSLOG_6, SYSLOG_7, FILE_SORT_UPD, USER_PRIV_UPD,
//   INTERFACE_UPD      data maintenance (DataMaintenance.h), under DbLock;
//   EXEC_HTTP_TASK, DB_BACKUP, RELOAD_ALL_TASK, RELOAD_TASK, RELOAD_EXTUSER
//                      task commands (TaskCommands.h), no lock held here.
// The commands that use the database are answered from a thread of their
// own, so the echo request is answered while they wait for it.
// Anything else answers "-ERR 无效的命令". Answers are GBK bytes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/ControlSettings.h"
#include "platform/ThreadMessage.h"

class CDbConnection;
class CTaskBoard;

// What the commands act on; fixed for the life of the listener.
struct tagControlContext {
  ThreadId schedulerThread = 0;       // receives the reload commands
  std::shared_ptr<CTaskBoard> board;  // the scheduler's task lists
  CDbConnection* db = nullptr;        // the shared connection; never null
  tagControlSettings settings;        // [Control] of Service.ini
};

struct tagCommandLine {
  std::string command;    // upper-cased
  std::string arguments;  // as received
};

bool IsEchoRequest(std::string_view text);

enum class CommandKind { Maintenance, ExecHttpTask, RunTaskNow, ReloadAllTasks, ReloadTask, ReloadExtUser };

// What the upper-cased `command` is; none for an unknown command (answered
// "-ERR 无效的命令").
std::optional<CommandKind> CommandKindOf(std::string_view command);

// Splits `text` at its first blank; the command is upper-cased (ASCII
// letters only).
tagCommandLine SplitCommand(std::string_view text);

// Whether the command in `text` uses the database: the data-maintenance
// commands and DB_BACKUP (its start writes the task's row); EXEC_HTTP_TASK too
// when `tasksShared` (installations share the tasks: its start takes a lock
// from the database).
bool NeedsDatabase(std::string_view text, bool tasksShared = false);

// Runs the command in `text` (not an echo request) and returns the answer's
// bytes. Never throws: an exception of a data-maintenance handler becomes a
// log line and an "-ERR" answer, with DbLock released first.
// `mayLogRefusal` decides whether a refused script path is logged
// (ExecHttpTask).
std::string AnswerCommand(const tagControlContext& context, std::string_view text,
                          const std::function<bool(int kind)>& mayLogRefusal = {});
