#include "monitor/StatusReport.h"

#include <sstream>

#include <json/json.h>

#include "monitor/TextTable.h"
#include "util/TextConvert.h"


std::string FormatStatusText(const tagStatusReport& report) {
  std::ostringstream out;
  out << "Service " << report.ServiceName << ": " << report.State;
  if (report.ProcessId != 0) out << " (pid " << report.ProcessId << ")";
  if (!report.Since.empty()) out << " since " << report.Since;
  out << "\n";
  if (!report.Problem.empty()) {
    out << "Tasks: " << report.Problem << "\n";
    return out.str();
  }
  if (report.Tasks.empty()) {
    out << "No enabled tasks.\n";
    return out.str();
  }
  std::vector<std::vector<std::string>> rows = {
      {"ID", "NAME", "KIND", "SCHEDULE", "LAST START", "RESULT", "NEXT DUE", "REASON"}};
  for (const tagTaskStatusLine& t : report.Tasks) {
    rows.push_back({TableCell(t.TaskId), TableCell(t.TaskName, 40), t.Kind, t.Schedule,
                    t.LastStart.empty() ? "-" : t.LastStart, t.LastResult.empty() ? "-" : t.LastResult, t.NextDue,
                    TableCell(t.LastReason, 60)});
  }
  out << FormatTextTable(rows);
  return out.str();
}

std::string FormatStatusJson(const tagStatusReport& report) {
  Json::Value v(Json::objectValue);
  v["service"] = ConvertCodePage(report.ServiceName, CP_UTF8, CP_UTF8);
  v["state"] = report.State;
  v["pid"] = report.ProcessId;
  v["since"] = report.Since;
  if (!report.Problem.empty()) v["problem"] = report.Problem;
  Json::Value& tasks = v["tasks"] = Json::Value(Json::arrayValue);
  for (const tagTaskStatusLine& t : report.Tasks) {
    Json::Value task(Json::objectValue);
    task["id"] = ConvertCodePage(t.TaskId, CP_UTF8, CP_UTF8);
    task["name"] = ConvertCodePage(t.TaskName, CP_UTF8, CP_UTF8);
    task["kind"] = t.Kind;
    task["schedule"] = t.Schedule;
    task["last_start"] = t.LastStart;
    task["last_result"] = t.LastResult;
    task["last_reason"] = ConvertCodePage(t.LastReason, CP_UTF8, CP_UTF8);
    task["next_due"] = t.NextDue;
    tasks.append(task);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v) + "\n";
}
