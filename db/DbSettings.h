#pragma once
#include <string>

// Long enough for the service's longest statements.
inline constexpr unsigned kDefaultDbTimeout = 60;

// How to reach the web application's database. Each text holds at most
// kDbSettingTextLimit bytes; the configuration refuses longer values rather
// than connecting with a cut one.
struct tagDbSettings {
  std::string host;      // empty: the local server
  std::string user;
  std::string password;
  std::string database;
  unsigned port = 0;     // 0: the client library's default port
  const char* socket = nullptr;  // always none
  unsigned long clientFlags = 0;  // always 0
  // Client time-outs in seconds (0: the client library's own, which waits
  // without end). A server that accepts the connection and then answers
  // nothing fails the statement after them instead of holding DbLock for ever.
  unsigned connectTimeout = kDefaultDbTimeout;
  unsigned readTimeout = kDefaultDbTimeout;
  unsigned writeTimeout = kDefaultDbTimeout;
};

inline constexpr size_t kDbSettingTextLimit = 127;
