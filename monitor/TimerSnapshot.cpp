/*
 * Saves and loads the timer snapshot as one compact JSON object: "pid", and "timers" keyed by task
 * id, each holding "set_ms" and "period_ms". Times are stored as whole milliseconds since the
 * system_clock epoch. Writing creates the runs directory, writes a temporary file beside the
 * target and renames it over the target. Reading refuses files over 1 MiB and any whose top-level
 * shape is wrong. It skips single timer entries whose fields are not integers.
 */
#include "monitor/TimerSnapshot.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <json/json.h>

#include "platform/FileSystem.h"

namespace {
long long Milliseconds(std::chrono::system_clock::time_point t) {
  // duration_cast truncates toward zero, so a SetAt read back can be up to a millisecond earlier
  // than the one written.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
}  // namespace

std::string TimerSnapshotPath(const std::string& runsDirectory) { return runsDirectory + "/timers.json"; }

bool WriteTimerSnapshot(const std::string& runsDirectory, const tagTimerSnapshot& snapshot) {
  Json::Value v(Json::objectValue);
  v["pid"] = snapshot.ProcessId;
  // `timers` refers into `v`, so the entries added below land in the written object.
  Json::Value& timers = v["timers"] = Json::Value(Json::objectValue);
  for (const auto& [taskId, entry] : snapshot.Timers) {
    Json::Value& t = timers[taskId];
    t["set_ms"] = Json::Int64(Milliseconds(entry.SetAt));
    t["period_ms"] = Json::Int64(entry.Period.count());
  }
  Json::StreamWriterBuilder builder;
  // Empty indentation writes the whole object on one line.
  builder["indentation"] = "";
  CreateDirectoryTree(runsDirectory);
  std::string path = TimerSnapshotPath(runsDirectory);
  // The process id in the name keeps two processes writing at once from sharing one temporary
  // file.
  std::string temporary = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << Json::writeString(builder, v) << '\n';
    // A file that could not be opened also leaves the stream failed, so that case returns false
    // here as well.
    if (!out.flush()) {
      std::remove(temporary.c_str());
      return false;
    }
  }
  // Both names are in one directory, so rename replaces the old file in one step; a failure leaves
  // the old snapshot in place.
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

std::optional<tagTimerSnapshot> ReadTimerSnapshot(const std::string& runsDirectory) {
  std::ifstream in(TimerSnapshotPath(runsDirectory), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  // 1 << 20 is 1,048,576 bytes; a larger file is treated like a missing one.
  if (s.size() > (1 << 20)) return std::nullopt;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value v;
  if (!reader->parse(s.data(), s.data() + s.size(), &v, nullptr) || !v.isObject() || !v["pid"].isIntegral() ||
      !v["timers"].isObject()) {
    return std::nullopt;
  }
  tagTimerSnapshot snapshot;
  snapshot.ProcessId = v["pid"].asInt();
  for (const std::string& taskId : v["timers"].getMemberNames()) {
    const Json::Value& t = v["timers"][taskId];
    // One malformed entry is skipped; the other tasks' timers are still returned.
    if (!t["set_ms"].isIntegral() || !t["period_ms"].isIntegral()) continue;
    tagTimerEntry entry;
    entry.SetAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(t["set_ms"].asInt64()));
    entry.Period = std::chrono::milliseconds(t["period_ms"].asInt64());
    snapshot.Timers[taskId] = entry;
  }
  return snapshot;
}
