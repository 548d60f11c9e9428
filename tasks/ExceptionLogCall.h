#pragma once
// Entries in the web application's exception log, made by running its
// exception-log script with PHP:
//   <php> -f "<script>" "TASK_ID=&USER_ID=<id>&PWD=<password>&TYPE=1&MSG=<message>"
// with the message form-encoded. Runs synchronously on the calling thread;
// nothing is retried and nothing is reported to the caller.

#include <string>
#include <string_view>

#include "tasks/TaskEnvironment.h"

class CInterfaceCredentials;

// Form encoding byte by byte: ASCII letters and digits stay, white space
// (blank, tab, LF, VT, FF, CR) becomes "+", every other byte "%XX" with
// upper-case hexadecimal digits.
std::string UrlEncode(std::string_view text);

// Logs the message, then, when `credentials` is given (the scheduler
// exists), runs the script with it and logs a failed run or an answer that
// does not begin with "+OK". `message` is UTF-8.
void CallExceptionLogScript(std::string message, const tagTaskEnvironment& environment,
                            const CInterfaceCredentials* credentials);
