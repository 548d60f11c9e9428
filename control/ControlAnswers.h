#pragma once
// The answers of the control port. The web application reads them as GBK
// bytes, whatever the database's character set, so every answer leaves
// through WireText. The texts below are UTF-8, as all source text is.
//
// An answer that begins with "+OK" reports success; every other answer
// reports a failure.

#include <string>
#include <string_view>

namespace answers {

inline constexpr std::string_view kOk = "+OK";
inline constexpr std::string_view kInvalidCommand = "-ERR 无效的命令";

// A data-maintenance command raised an exception while it held DbLock.
inline constexpr std::string_view kDbFailureSeeLog = "-ERR 数据库操作异常，详情请查看日志。";
inline constexpr std::string_view kDbFailure = "-ERR 数据库操作异常";

// A command that needs the database could not get the connection in time
// (a statement of another thread waits for a server that does not answer).
inline constexpr std::string_view kDbBusy = "-ERR 数据库忙，请稍后再试";

// Data-maintenance commands.
inline constexpr std::string_view kBadArguments = "参数不正确";

// Task commands.
inline constexpr std::string_view kUrlEmpty = "-ERR URL不能为空";
inline constexpr std::string_view kArgumentEmpty = "-ERR 参数不能为空";
inline constexpr std::string_view kTaskBusy = "该任务正在执行中，不能重复执行";
inline constexpr std::string_view kTaskNotCreated = "任务创建失败，请查看RADO\\logs目录下的日志文件";
// "查询不到ID为（<id>）的任务", the id as received: see TaskNotFoundAnswer.
inline constexpr std::string_view kTaskNotFoundBefore = "查询不到ID为（";
inline constexpr std::string_view kTaskNotFoundAfter = "）的任务";

// A script path of "EXEC_HTTP_TASK" that does not name a file below the web
// root: nothing runs.
inline constexpr std::string_view kPathNotBelowWebRoot = "-ERR 脚本路径必须以/开头";
inline constexpr std::string_view kPathHasParentStep = "-ERR 脚本路径不能包含..";
inline constexpr std::string_view kPathHasBadCharacter = "-ERR 脚本路径含有引号或控制字符";
inline constexpr std::string_view kPathNoSuchFile = "-ERR 网站目录下没有该脚本文件";
inline constexpr std::string_view kPathNotPhpScript = "-ERR 只能执行.php脚本";
// As many "EXEC_HTTP_TASK" runs as allowed are still running: nothing starts.
inline constexpr std::string_view kTooManyScriptRuns = "-ERR 服务忙，同时执行的脚本已达上限，请稍后再试";

}  // namespace answers

// `utf8` as the GBK bytes sent on the wire. ASCII text is returned as it is.
std::string WireText(std::string_view utf8);

// The "not found" answer of the run-now command: the GBK texts around the
// task id, which is copied byte for byte as it was received.
std::string TaskNotFoundAnswer(std::string_view receivedTaskId);

// "更新数据库失败(<command>)": a data-maintenance statement failed.
std::string UpdateFailedAnswer(std::string_view command);
