#include "tasks/DueRule.h"

std::optional<tagLocalDateTime> FixedTaskDueMoment(const std::string& lastDate, const std::string& execTime,
                                                   int interval, const tagLocalDateTime& now) {
  tagLocalDateTime moment;
  if (!ParseDateTimeText(lastDate + " " + execTime, moment)) return std::nullopt;
  if (interval < 1) interval = 1;
  // Both moments are whole seconds, so the span needs no rounding.
  long long span = SerialSeconds(now) - SerialSeconds(moment);
  long long days = span / 86400;  // truncated toward zero
  long long hours = span / 3600 % 24;
  long long minutes = span / 60 % 60;
  long long seconds = span % 60;
  if (!(days > 0 && days % interval == 0 && hours == 0 && minutes == 0 && seconds < 30)) return std::nullopt;
  // A span of whole days from a parsed date fits an int (the year has four digits).
  return AddDays(moment, static_cast<int>(days));
}

bool IsFixedTaskDue(const std::string& lastDate, const std::string& execTime, int interval,
                    const tagLocalDateTime& now) {
  return FixedTaskDueMoment(lastDate, execTime, interval, now).has_value();
}

tagLocalDateTime RecordedStartTime(const tagLocalDateTime& due, const tagLocalDateTime& now) {
  return FormatDate(now) == FormatDate(due) ? now : due;
}
