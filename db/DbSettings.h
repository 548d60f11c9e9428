#pragma once
#include <string>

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
};

inline constexpr size_t kDbSettingTextLimit = 127;
