#include "monitor/StatusReport.h"

#include <algorithm>
#include <sstream>

#include <json/json.h>

#include "util/StringUtil.h"
#include "util/TextConvert.h"

namespace {

bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// Terminal columns of UTF-8 text: Chinese, Japanese and Korean characters
// take two.
std::size_t Columns(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    char32_t code = length == 1 ? c : c & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    n += IsWide(code) ? 2 : 1;
    i += length;
  }
  return n;
}

// Control characters from the database would break the table's lines.
std::string Cell(const std::string& text) {
  std::string out = ConvertCodePage(text, CP_UTF8, CP_UTF8);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

}  // namespace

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
    rows.push_back({Cell(t.TaskId), Cell(std::string(CutUtf8(t.TaskName, 40))), t.Kind, t.Schedule,
                    t.LastStart.empty() ? "-" : t.LastStart, t.LastResult.empty() ? "-" : t.LastResult, t.NextDue,
                    Cell(std::string(CutUtf8(t.LastReason, 60)))});
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Columns(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - Columns(row[i]) + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << "\n";
  }
  return out.str();
}

std::string FormatStatusJson(const tagStatusReport& report) {
  Json::Value v(Json::objectValue);
  v["service"] = Cell(report.ServiceName);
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
