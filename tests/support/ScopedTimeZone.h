#pragma once
// A time zone set for one test.

#include <cstdlib>
#include <ctime>
#include <string>

// Sets TZ for the life of the object and restores the previous value.
class CScopedTimeZone {
 public:
  explicit CScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) {
      hadOld_ = true;
      old_ = old;
    }
    setenv("TZ", zone, 1);
    tzset();
  }
  ~CScopedTimeZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  CScopedTimeZone(const CScopedTimeZone&) = delete;
  CScopedTimeZone& operator=(const CScopedTimeZone&) = delete;

 private:
  bool hadOld_ = false;
  std::string old_;
};
