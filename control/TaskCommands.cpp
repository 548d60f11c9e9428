/*
 * Implements the scheduler's control commands: reload requests, the EXEC_HTTP_TASK and DB_BACKUP
 * runs, and the RELOAD_TASK number. A reload is built as a tagReloadRequest; RELOAD_ALL_TASK and
 * RELOAD_EXTUSER take a number from board->Reloads. PostReload then sends the request as a
 * WM_TASK_COMMAND message. ExecHttpTask checks the path, logs a refusal when the caller's throttle
 * allows it, checks the run-now worker count under RunNowLock, and maps the board's RunNowResult
 * to an answer. RunTaskNow converts the id to UTF-8 before asking the board.
 */
#include "control/TaskCommands.h"

#include <limits>

#include "control/ControlAnswers.h"
#include "control/DbCommandRunner.h"
#include "control/ScriptPathCheck.h"
#include "db/DbConnection.h"
#include "log/ServiceLog.h"
#include "tasks/TaskBoard.h"
#include "tasks/TaskMessages.h"
#include "util/StringUtil.h"
#include "util/TextConvert.h"

namespace {

// Accepted maps to "+OK", but ExecHttpTask calls this only for refused verdicts.
std::string_view ScriptPathAnswer(ScriptPathVerdict verdict) {
  switch (verdict) {
    case ScriptPathVerdict::BadCharacter:
      return answers::kPathHasBadCharacter;
    case ScriptPathVerdict::NotRooted:
      return answers::kPathNotBelowWebRoot;
    case ScriptPathVerdict::ParentStep:
      return answers::kPathHasParentStep;
    case ScriptPathVerdict::NoSuchFile:
      return answers::kPathNoSuchFile;
    case ScriptPathVerdict::NotPhpScript:
      return answers::kPathNotPhpScript;
    case ScriptPathVerdict::Accepted:
      break;
  }
  return answers::kOk;
}

}  // namespace

namespace {

// Without a board, number and value stay 0, so the scheduler receives an unnumbered reload.
tagReloadRequest Numbered(std::uintptr_t code, CTaskBoard* board) {
  tagReloadRequest request;
  request.code = code;
  if (board != nullptr) {
    request.number = board->Reloads.Ask();
    request.value = static_cast<std::intptr_t>(request.number);
  }
  return request;
}

}  // namespace

tagReloadRequest AskReloadAllTasks(CTaskBoard* board) { return Numbered(CMD_RELOAD_ALL_TASK, board); }

tagReloadRequest AskReloadTask(std::string_view arguments) {
  tagReloadRequest request;
  request.code = CMD_RELOAD_TASK;
  // The request's number stays 0, so PostReload never marks a RELOAD_TASK reload begun.
  request.value = ReloadTaskNumber(arguments);
  return request;
}

tagReloadRequest AskReloadExtUser(CTaskBoard* board) { return Numbered(CMD_RELOAD_EXTUSER, board); }

void PostReload(ThreadId scheduler, const tagReloadRequest& request, CTaskBoard* board) {
  // The post is evaluated first, so it is always attempted. Begin is called only for a failed post
  // of a numbered request.
  if (!PostThreadMessageUnhurried(scheduler, WM_TASK_COMMAND, request.code, request.value) && board != nullptr &&
      request.number != 0) {
    board->Reloads.Begin(request.number);
  }
}

std::string ReloadAllTasks(ThreadId scheduler, CTaskBoard* board) {
  PostReload(scheduler, AskReloadAllTasks(board), board);
  return std::string(answers::kOk);
}

std::string ReloadTask(ThreadId scheduler, std::string_view arguments) {
  PostReload(scheduler, AskReloadTask(arguments), nullptr);
  return std::string(answers::kOk);
}

std::string ReloadExtUser(ThreadId scheduler, CTaskBoard* board) {
  PostReload(scheduler, AskReloadExtUser(board), board);
  return std::string(answers::kOk);
}

std::int32_t ReloadTaskNumber(std::string_view arguments) {
  constexpr long long kLowest = std::numeric_limits<std::int32_t>::min();
  constexpr long long kHighest = std::numeric_limits<std::int32_t>::max();
  // Clamped to the int32 range: "5000000000" gives 2147483647, and "-5000000000" gives
  // -2147483648.
  const long long number = LeadingInteger(arguments);
  return static_cast<std::int32_t>(number < kLowest ? kLowest : number > kHighest ? kHighest : number);
}

namespace {

// A refused path is shown up to this many bytes (and never cut inside a
// character): a sender may send paths of any length.
constexpr std::size_t kShownPathBytes = 200;

std::string ShownPath(std::string utf8) {
  if (utf8.size() <= kShownPathBytes) return utf8;
  // The cut moves back over UTF-8 continuation bytes (10xxxxxx). If byte 200 is the second byte of
  // a character starting at 199, end becomes 199 and that character is dropped whole.
  std::size_t end = kShownPathBytes;
  while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
  utf8.resize(end);
  return utf8 + "…";
}

}  // namespace

std::string ExecHttpTask(CTaskBoard& board, std::string_view arguments, int maxRuns,
                         const std::function<bool(int kind)>& mayLogRefusal) {
  // An empty argument is answered before the path check and is never logged.
  if (arguments.empty()) return WireText(answers::kUrlEmpty);
  const ScriptPathVerdict verdict = CheckScriptPath(board.environment.webRoot, arguments);
  if (verdict != ScriptPathVerdict::Accepted) {
    // The path as received (its start), control bytes (a NUL) written
    // visibly; a sender's refusals of one kind are written once a minute
    // (what the caller allows).
    if (!mayLogRefusal || mayLogRefusal(static_cast<int>(verdict))) {
      std::string_view reason = ScriptPathAnswer(verdict);
      // The wire answer starts with "-ERR "; the log line keeps only the reason.
      if (reason.starts_with("-ERR ")) reason.remove_prefix(5);
      // Without a database connection, the received path is read as GBK.
      const int codePage = board.environment.db != nullptr ? board.environment.db->CodePage() : CP_GBK;
      WriteLogMessage(5012, "拒绝执行脚本(" + ShownPath(DbTextToUtf8(arguments, codePage)) + ")：" + std::string(reason));
    }
    return WireText(ScriptPathAnswer(verdict));
  }
  {
    // Only this thread adds run-now workers; the count can only fall between
    // this check and the start.
    std::lock_guard runNow(board.RunNowLock);
    // A maxRuns of 0 refuses every run.
    if (board.RunNowWorkers.size() >= static_cast<size_t>(maxRuns)) return WireText(answers::kTooManyScriptRuns);
  }
  // Any result other than Busy or NotStarted answers "+OK".
  switch (board.ExecHttpTask(std::string(arguments))) {
    case CTaskBoard::RunNowResult::Busy:
      return WireText(answers::kTaskBusy);
    case CTaskBoard::RunNowResult::NotStarted:
      return WireText(answers::kTaskNotCreated);
    default:
      return std::string(answers::kOk);
  }
}

std::string RunTaskNow(CTaskBoard& board, std::string_view arguments, int dbCodePage) {
  // An empty id is answered without asking the board.
  if (arguments.empty()) return WireText(answers::kArgumentEmpty);
  // Run by the command runner with a deadline: a start that comes after the
  // "busy" answer does not run.
  switch (board.RunTaskNow(DbTextToUtf8(arguments, dbCodePage), CurrentReplyWindow())) {
    case CTaskBoard::RunNowResult::Started:
      return std::string(answers::kOk);
    case CTaskBoard::RunNowResult::Busy:
      return WireText(answers::kTaskBusy);
    case CTaskBoard::RunNowResult::NotStarted:
      return WireText(answers::kTaskNotCreated);
    case CTaskBoard::RunNowResult::NotFound:
      break;
  }
  // The answer is built from the arguments as received, not from their UTF-8 conversion.
  return TaskNotFoundAnswer(arguments);
}
