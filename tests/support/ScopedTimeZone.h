#pragma once
// A time zone set for one test, and local times written as dump names hold
// them.

#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>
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

// The moment of a local date and time, by the C library (mktime, daylight
// saving time found by the library).
inline std::time_t LocalMoment(int year, int month, int day, int hour, int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return std::mktime(&local);
}

// `when` in local time as `format` says ("%Y%m%d%H%M%S" unless given), by
// the C library.
inline std::string LocalTimeStamp(std::time_t when, const char* format = "%Y%m%d%H%M%S") {
  std::tm local{};
  localtime_r(&when, &local);
  std::ostringstream text;
  text << std::put_time(&local, format);
  return text.str();
}
