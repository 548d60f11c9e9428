#pragma once
// The control commands that act on the scheduler. Each runs in the listener
// thread, outside DbLock, and returns its answer as GBK bytes (ControlAnswers.h).
//
// Lock order: ExecHttpTask and RunTaskNow go through CTaskBoard, which takes
// DbLock before any list lock, as the scheduler does; nothing here holds a
// lock while calling them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/ThreadMessage.h"

class CTaskBoard;

// "RELOAD_ALL_TASK", "RELOAD_TASK", "RELOAD_EXTUSER": post the scheduler's
// command and answer "+OK" at once, whether or not the post succeeded: the
// answer confirms receipt, not the reload. The listener asks for the reload
// (Ask...), answers, then posts it (PostReload), which wakes the scheduler
// within a millisecond (PostThreadMessageUnhurried), once for every command
// posted in that time: the answer never waits for that thread.
//
// RELOAD_ALL_TASK and RELOAD_EXTUSER are numbered on the board's reloads
// (CReloadBarrier) when asked, before the answer goes out, and carry their
// number to the scheduler: a DB_BACKUP or EXEC_HTTP_TASK sent after the
// answer is then ordered after the reload, whenever the scheduler gets to
// it. Without a board they are not numbered. RELOAD_TASK changes nothing.
struct tagReloadRequest {
  std::uintptr_t code = 0;   // the scheduler's command
  std::intptr_t value = 0;   // its argument: the reload's number, or RELOAD_TASK's task number
  std::uint64_t number = 0;  // the reload's number on the board; 0: not numbered
};
tagReloadRequest AskReloadAllTasks(CTaskBoard* board);
tagReloadRequest AskReloadTask(std::string_view arguments);
tagReloadRequest AskReloadExtUser(CTaskBoard* board);
// A numbered reload that cannot be posted is marked begun, so that nothing
// waits for it.
void PostReload(ThreadId scheduler, const tagReloadRequest& request, CTaskBoard* board);
// Ask, post and answer in one.
std::string ReloadAllTasks(ThreadId scheduler, CTaskBoard* board);
std::string ReloadTask(ThreadId scheduler, std::string_view arguments);
std::string ReloadExtUser(ThreadId scheduler, CTaskBoard* board);

// The task number of "RELOAD_TASK": the decimal number at the start of the
// arguments after leading white space, with an optional sign, 0 when there
// is none, held to the range of a signed 32-bit integer.
std::int32_t ReloadTaskNumber(std::string_view arguments);

// "EXEC_HTTP_TASK": runs the PHP script at web root + `arguments` in a
// worker. The path must name a regular file below the web root
// (ScriptPathCheck.h); otherwise an "-ERR" answer says why and nothing runs.
// "+OK" also when the worker could not be started. When `maxRuns` runs
// started this way are still running, nothing starts and the answer says the
// service is busy; scheduled runs and "DB_BACKUP" runs do not count.
// A refused path is logged (cut to its first 200 bytes) when
// `mayLogRefusal` allows it for that kind of refusal (the ScriptPathVerdict
// as a number); empty: always.
std::string ExecHttpTask(CTaskBoard& board, std::string_view arguments, int maxRuns,
                         const std::function<bool(int kind)>& mayLogRefusal = {});

// "DB_BACKUP": runs the task whose id is `arguments` now, without moving its
// schedule. The command runner has waited until the reloads asked before
// it began (see CServerSocket), so the lists it looks in are theirs. The id arrives in the database's character set (`dbCodePage`)
// and is compared with the task records' UTF-8 ids after conversion; the
// "not found" answer carries it as received.
std::string RunTaskNow(CTaskBoard& board, std::string_view arguments, int dbCodePage);
