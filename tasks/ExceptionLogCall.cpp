/*
 * Form-encodes text and reports a message to the exception-log script. The message is always
 * written to the service log first. Only when credentials are given is the PHP command line built
 * and run as a child process, and then its outcome is checked and logged.
 */
#include "tasks/ExceptionLogCall.h"

#include <atomic>
#include <cstdint>

#include "log/ServiceLog.h"
#include "tasks/ChildProcess.h"
#include "tasks/InterfaceUser.h"

std::string UrlEncode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reserving three bytes per input byte covers the worst case, where every byte becomes "%XX".
  out.reserve(text.size() * 3);
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
      out.push_back(c);
    } else if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // The high nibble picks the first digit and the low nibble the second, so byte 0xE4 gives
      // "%E4".
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

void CallExceptionLogScript(std::string message, const tagTaskEnvironment& environment,
                            const CInterfaceCredentials* credentials) {
  WriteLog(static_cast<unsigned>(message.size() + 64), "系统异常日志：%s", message.c_str());
  if (credentials == nullptr) return;

  // The message is UTF-8 in memory already, which is what the script expects.
  std::string commandLine = environment.phpCommand + " -f \"" + environment.exceptionLogScript +
                            "\" \"TASK_ID=&USER_ID=" + credentials->UserId() + "&PWD=" + credentials->Password() +
                            "&TYPE=1&MSG=" + UrlEncode(message) + "\"";
  std::atomic<std::uint32_t> pid{0};
  std::string output;
  std::string error;
  // A result of 0 means the process did not run, and the reason is in `error`. Otherwise the
  // answer in `output` must begin with "+OK"; an empty or shorter answer compares unequal and is
  // logged as well.
  if (RunChildProcess(commandLine, pid, 1, output, error) == 0) {
    WriteLog(static_cast<unsigned>(error.size() + 64), "系统异常日志接口调用失败：%s", error.c_str());
  } else if (output.compare(0, 3, "+OK") != 0) {
    WriteLog(static_cast<unsigned>(output.size() + 64), "系统异常日志接口返回值错误：%s", output.c_str());
  }
}
