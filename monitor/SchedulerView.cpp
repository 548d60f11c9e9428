/*
 * Turns a tagSchedulerView into a one-line JSON document and back, and stores it as scheduler.json
 * in a runs directory. Times are written as whole milliseconds since the epoch, and absent times
 * as null. Reading is lenient: a field of the wrong type falls back to the struct's default, but a
 * document without an integer pid or a tasks array is refused. WriteSchedulerView writes the text
 * to a per-process temporary file and renames it over the target, and ReadSchedulerView reads the
 * whole file and parses it.
 */
#include "monitor/SchedulerView.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "monitor/IsoTime.h"
#include "platform/FileSystem.h"
#include "util/TextConvert.h"

namespace {

using Clock = std::chrono::system_clock;

// Whole milliseconds since the epoch, truncated by duration_cast, so a moment written to the file
// loses anything finer. No value becomes JSON null.
Json::Value Moment(const std::optional<Clock::time_point>& t) {
  if (!t) return Json::Value();
  return Json::Int64(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count());
}

// Anything but an integer, null included, reads as no moment, so a missing key and a key of the
// wrong type look the same.
std::optional<Clock::time_point> MomentOf(const Json::Value& v) {
  if (!v.isInt64()) return std::nullopt;
  return MomentOfMilliseconds(v.asInt64());
}

std::string Utf8(const std::string& text) { return ConvertCodePage(text, CP_UTF8, CP_UTF8); }

// Non-string values, and keys the document lacks, read as empty text.
std::string Text(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

}  // namespace

std::string SchedulerViewToJson(const tagSchedulerView& view) {
  Json::Value v(Json::objectValue);
  v["pid"] = view.ProcessId;
  v["taken_ms"] = Moment(view.TakenAt);
  v["last_check"] = view.LastCheck;
  v["tz"] = view.TimeZone ? Json::Value(*view.TimeZone) : Json::Value();
  Json::Value& tasks = v["tasks"] = Json::Value(Json::arrayValue);
  for (const tagTaskView& t : view.Tasks) {
    Json::Value task(Json::objectValue);
    task["id"] = Utf8(t.TaskId);
    task["name"] = Utf8(t.TaskName);
    task["type"] = t.TaskType;
    task["fixed"] = t.Fixed;
    task["interval"] = t.Interval;
    task["exec_time"] = Utf8(t.ExecTime);
    task["last_date"] = Utf8(t.LastDate);
    task["running"] = t.Running;
    task["next_due_ms"] = Moment(t.NextDue);
    task["last_due_ms"] = Moment(t.LastDue);
    task["last_missed_due_ms"] = Moment(t.LastMissedDue);
    task["last_missed_reason"] = t.LastMissedReason;
    task["last_start_ms"] = Moment(t.LastStart);
    task["last_result"] = t.LastResult;
    task["last_success_ms"] = Moment(t.LastSuccess);
    task["missed"] = Json::UInt64(t.MissedCount);
    tasks.append(task);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v);
}

std::optional<tagSchedulerView> SchedulerViewFromJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  // A document that does not parse, is not an object, or lacks an integer pid or a tasks array is
  // refused as a whole; any other field that is missing or of the wrong type takes the default
  // below.
  if (!reader->parse(text.data(), text.data() + text.size(), &v, nullptr) || !v.isObject() ||
      !v["pid"].isInt() || !v["tasks"].isArray()) {
    return std::nullopt;
  }
  tagSchedulerView view;
  view.ProcessId = v["pid"].asInt();
  // A view without taken_ms gets the clock's epoch, since TakenAt is not optional.
  view.TakenAt = MomentOf(v["taken_ms"]).value_or(Clock::time_point{});
  view.LastCheck = Text(v["last_check"]);
  if (v["tz"].isString()) view.TimeZone = v["tz"].asString();
  for (const Json::Value& task : v["tasks"]) {
    // Entries of the tasks array that are not objects are skipped, and the rest keep their order.
    if (!task.isObject()) continue;
    tagTaskView t;
    t.TaskId = Text(task["id"]);
    t.TaskName = Text(task["name"]);
    t.TaskType = Text(task["type"]);
    // These fallbacks match the defaults of tagTaskView, so a task read from a partial document
    // looks like a freshly built one.
    t.Fixed = task["fixed"].isBool() ? task["fixed"].asBool() : true;
    t.Interval = task["interval"].isInt() ? task["interval"].asInt() : 1;
    t.ExecTime = Text(task["exec_time"]);
    t.LastDate = Text(task["last_date"]);
    t.Running = task["running"].isBool() && task["running"].asBool();
    t.NextDue = MomentOf(task["next_due_ms"]);
    t.LastDue = MomentOf(task["last_due_ms"]);
    t.LastMissedDue = MomentOf(task["last_missed_due_ms"]);
    t.LastMissedReason = Text(task["last_missed_reason"]);
    t.LastStart = MomentOf(task["last_start_ms"]);
    t.LastResult = task["last_result"].isInt() ? task["last_result"].asInt() : 0;
    t.LastSuccess = MomentOf(task["last_success_ms"]);
    t.MissedCount = task["missed"].isUInt64() ? task["missed"].asUInt64() : 0;
    view.Tasks.push_back(std::move(t));
  }
  return view;
}

std::string SchedulerViewPath(const std::string& runsDirectory) { return runsDirectory + "/scheduler.json"; }

bool WriteSchedulerView(const std::string& runsDirectory, const tagSchedulerView& view) {
  CreateDirectoryTree(runsDirectory);
  std::string path = SchedulerViewPath(runsDirectory);
  // The pid in the temporary name keeps two processes that write to the same directory from
  // sharing one temporary file.
  std::string temporary = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << SchedulerViewToJson(view) << '\n';
    // The ofstream is closed at the end of this block, before the rename. On a failed flush the
    // partial temporary file is removed and the previous scheduler.json stays in place.
    if (!out.flush()) {
      out.close();
      std::remove(temporary.c_str());
      return false;
    }
  }
  // On POSIX, rename replaces an existing scheduler.json in one step. A failed rename returns
  // false.
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::optional<tagSchedulerView> ReadSchedulerView(const std::string& runsDirectory) {
  std::ifstream in(SchedulerViewPath(runsDirectory), std::ios::binary);
  // A missing or unreadable file reads as no view, the same as a file that does not parse.
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return SchedulerViewFromJson(text.str());
}
