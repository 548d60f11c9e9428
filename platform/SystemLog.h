#pragma once
// The system log (the event log of this platform): entries are sent to the
// local syslog socket, facility daemon, in the traditional format
// "<priority>Mmm dd hh:mm:ss source[pid]: text". Unlike syslog(3) the sender
// learns whether the entry was taken: without a syslog daemon it was not.
//
// The socket is /dev/log unless the environment variable VR_SYSLOG_SOCKET
// names another one (tests listen on a socket of their own).

#include <string>

inline constexpr const char* kSyslogSocketEnv = "VR_SYSLOG_SOCKET";

inline constexpr int kSystemLogError = 3;        // LOG_ERR
inline constexpr int kSystemLogWarning = 4;      // LOG_WARNING
inline constexpr int kSystemLogInformation = 6;  // LOG_INFO

// Sends one entry; line ends inside `text` become blanks and trailing ones
// are dropped. Returns 0 or the errno value of the failure.
int WriteSystemLog(const std::string& source, int severity, const std::string& text);
