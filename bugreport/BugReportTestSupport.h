#pragma once
// Pieces shared by the bug-report tests: a time zone set for one test, dump
// names for given moments, a port where nothing listens.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/ScopedTimeZone.h"
#include "tests/support/TestSupport.h"
#include "util/StringUtil.h"

// The dump file name the crash handler writes for a crash at `moment`
// (seconds since 1970 UTC, written in local time).
inline std::string DumpNameAt(std::int64_t moment) {
  const std::time_t time = static_cast<std::time_t>(moment);
  std::tm local{};
  localtime_r(&time, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  return std::string("VovodeRoza_2015_20180131_") + stamp + ".dmp";
}

// A TCP port on loopback where nothing listens (one the system just handed
// out and took back).
inline int UnusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

#ifdef VR_UTIL_TESTDATA_DIR
// Opens `token` with the web server's implementation of the token cipher
// (a PHP program run with the system's interpreter); empty when refused.
inline std::string OpenTokenWithPhp(const std::string& token, const std::string& key) {
  TempDir dir;
  const std::string jobs = dir.path() + "/jobs.txt";
  const std::string results = dir.path() + "/results.txt";
  WriteFileText(jobs, "decode\t" + ToLowerHex(key) + "\t0\t-\t-\t" + ToLowerHex(token) + "\n");
  if (RunProgram("/usr/bin/php", {VR_UTIL_TESTDATA_DIR "/token_cipher.php", jobs, results}) != 0) return "<php failed>";
  const std::string hex = ReadFileText(results);
  std::string text;
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return text;
}
#endif

// Sets an environment variable for the life of the object (unset when
// `value` is null) and restores the previous state.
class CScopedEnv {
 public:
  CScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      hadOld_ = true;
      old_ = old;
    }
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~CScopedEnv() {
    if (hadOld_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  CScopedEnv(const CScopedEnv&) = delete;
  CScopedEnv& operator=(const CScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadOld_ = false;
  std::string old_;
};

// Requests to the test servers on loopback go direct whatever proxy the
// machine names.
class CDirectLoopback {
 public:
  CScopedEnv noProxy{"no_proxy", "127.0.0.1,localhost"};
  CScopedEnv noProxyUpper{"NO_PROXY", "127.0.0.1,localhost"};
};
