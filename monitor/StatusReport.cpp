/*
 * Formats a tagStatusReport two ways: as a header and task table for a terminal, and as a
 * pretty-printed JSON document in which every task carries the same fifteen keys. It also maps a
 * service state to the -status exit code. Both formats show times in the process's local zone, and
 * the header gives the offset of the current moment as the zone's UTC offset. Missing values
 * become "-" in the table and null in the JSON.
 */
#include "monitor/StatusReport.h"

#include <sstream>

#include <json/json.h>

#include "monitor/IsoTime.h"
#include "monitor/TextTable.h"
#include "util/TextConvert.h"

namespace {

using Clock = std::chrono::system_clock;

std::string Utf8(const std::string& text) { return ConvertCodePage(text, CP_UTF8, CP_UTF8); }

// Empty text becomes JSON null, following the report's rule of null where a field does not apply.
Json::Value TextOrNull(const std::string& text) { return text.empty() ? Json::Value() : Json::Value(Utf8(text)); }

Json::Value TimeOrNull(const std::optional<Clock::time_point>& t) {
  return t ? Json::Value(IsoLocalTime(*t)) : Json::Value();
}

// The table's placeholder for an absent time.
std::string Shown(const std::optional<Clock::time_point>& t) { return t ? DisplayLocalTime(*t) : "-"; }

}  // namespace

std::string FormatStatusText(const tagStatusReport& report) {
  std::ostringstream out;
  out << "Service " << report.ServiceName << ": " << report.State;
  if (report.ProcessId != 0) out << " (pid " << report.ProcessId << ")";
  if (report.Since) out << " since " << DisplayLocalTime(*report.Since);
  out << "\n";
  // The offset printed is that of the current moment in the process's zone. The TZ note follows
  // only when the report carries a non-empty zone.
  out << "Times: the service's zone, UTC" << LocalUtcOffset(Clock::now());
  if (report.TimeZone && !report.TimeZone->empty()) out << " (TZ=" << *report.TimeZone << ")";
  // Any source but "scheduler", an empty one included, is described as the task rows.
  out << "; next due moments "
      << (report.ScheduleSource == "scheduler" ? "from the running scheduler" : "from the task rows") << "\n";
  if (!report.Problem.empty()) out << "Tasks: " << report.Problem << "\n";
  // With no tasks the header ends the text. "No enabled tasks." appears only when there is also no
  // problem line to explain the empty list.
  if (report.Tasks.empty()) {
    if (report.Problem.empty()) out << "No enabled tasks.\n";
    return out.str();
  }
  std::vector<std::vector<std::string>> rows = {
      {"ID", "NAME", "KIND", "SCHEDULE", "LAST START", "RESULT", "NEXT DUE", "REASON", "LAST MISSED"}};
  for (const tagTaskStatusLine& t : report.Tasks) {
    // A task without a next due moment shows its reason in the same column, e.g. "never (file
    // missing: /task/report.php)".
    std::string next = t.NextDue ? DisplayLocalTime(*t.NextDue) : "never (" + t.NotScheduledReason + ")";
    std::string missed = t.LastMissedDue ? DisplayLocalTime(*t.LastMissedDue) + " " + t.LastMissedReason : "-";
    std::string result = t.LastResult.empty() ? "-" : t.LastResult;
    // The running mark is added only when the result does not already say running, so an empty
    // result becomes "- (running)".
    if (t.Running.value_or(false) && t.LastResult != "running") result += " (running)";
    // TableCell prepares free text for the table; the test shows it turning a CR LF in a name into
    // spaces. The three long free-text columns get a second argument.
    rows.push_back({TableCell(t.TaskId), TableCell(t.TaskName, 40), t.Kind.empty() ? "-" : t.Kind, t.Schedule,
                    Shown(t.LastStart), result, TableCell(next, 80), TableCell(t.LastReason, 60), missed});
  }
  out << FormatTextTable(rows);
  return out.str();
}

std::string FormatStatusJson(const tagStatusReport& report) {
  Json::Value v(Json::objectValue);
  v["schema"] = 1;
  v["service"] = Utf8(report.ServiceName);
  v["state"] = report.State;
  v["pid"] = report.ProcessId != 0 ? Json::Value(report.ProcessId) : Json::Value();
  v["since"] = TimeOrNull(report.Since);
  v["utc_offset"] = LocalUtcOffset(Clock::now());
  v["time_zone"] = report.TimeZone && !report.TimeZone->empty() ? Json::Value(*report.TimeZone) : Json::Value();
  // An empty source is reported as "database", while the text format calls the same case "the task
  // rows".
  v["schedule_source"] = report.ScheduleSource.empty() ? "database" : report.ScheduleSource;
  v["problem"] = TextOrNull(report.Problem);
  Json::Value& tasks = v["tasks"] = Json::Value(Json::arrayValue);
  for (const tagTaskStatusLine& t : report.Tasks) {
    Json::Value task(Json::objectValue);
    task["id"] = Utf8(t.TaskId);
    task["name"] = Utf8(t.TaskName);
    task["kind"] = TextOrNull(t.Kind);
    task["schedule"] = t.Schedule;
    task["schedule_kind"] = TextOrNull(t.ScheduleKind);
    task["interval_seconds"] = t.IntervalSeconds ? Json::Value(Json::Int64(*t.IntervalSeconds)) : Json::Value();
    task["exec_time"] = TextOrNull(t.ExecTime);
    task["last_start"] = TimeOrNull(t.LastStart);
    task["last_result"] = TextOrNull(t.LastResult);
    task["last_reason"] = TextOrNull(t.LastReason);
    task["running"] = t.Running ? Json::Value(*t.Running) : Json::Value();
    task["next_due"] = TimeOrNull(t.NextDue);
    // The reason is written only when there is no next due moment, so at most one of next_due and
    // not_scheduled_reason is non-null.
    task["not_scheduled_reason"] = t.NextDue ? Json::Value() : Json::Value(Utf8(t.NotScheduledReason));
    task["last_missed_due"] = TimeOrNull(t.LastMissedDue);
    task["last_missed_reason"] = t.LastMissedDue ? TextOrNull(t.LastMissedReason) : Json::Value();
    tasks.append(task);
  }
  Json::StreamWriterBuilder builder;
  // Two-space indentation and a trailing newline suit a terminal, and emitUTF8 keeps task names
  // unescaped.
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v) + "\n";
}

int StatusExitCode(const std::string& state) {
  if (state == "running") return 0;
  if (state == "not installed") return 4;
  // Empty and "unknown" give 1. Every other string not matched above, including states this list
  // does not name, gives 3.
  if (state == "unknown" || state.empty()) return 1;
  return 3;  // stopped, paused, and the pending states between them
}
