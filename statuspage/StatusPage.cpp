/*
 * Renders the HTML status page, a task's runs page and a no-such-task page as strings through
 * CHtmlOut, and gives the response headers whose nonce must match the nonce on each page's style
 * and script tags. The status page has three parts: the service facts; a task table that joins the
 * scheduler's task views with history records from tagStatusPageData; and an SVG timeline whose
 * rows TimelineRows groups and whose x positions CTimeline computes. Every color comes from kStyle
 * through classes, chosen by LookOf, so the table, legend, bars and runs page agree. The inline
 * script refreshes only the #live element.
 */
#include "statuspage/StatusPage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "monitor/IsoTime.h"
#include "monitor/MissedRuns.h"
#include "tasks/ChildProcess.h"
#include "tasks/NextDue.h"
#include "tasks/TaskWorker.h"
#include "util/StringUtil.h"

namespace {

using Clock = std::chrono::system_clock;
using Markup = CHtmlOut::Markup;

// Geometry of the timeline, in SVG user units (pixels at 100 %).
constexpr double kLabelWidth = 240;
// One hour is 40 units wide, so a run of 90 minutes is a bar 60 units long.
constexpr double kHourWidth = 40;
// Row i starts at y = 30 + 20·i, below the axis labels.
constexpr double kAxisHeight = 30;
constexpr double kRowHeight = 20;
// A 12-unit bar centered in a 20-unit row leaves 4 units above and below it.
constexpr double kBarHeight = 12;
// A run of a few seconds still gets a bar wide enough to see and click.
constexpr double kMinBarWidth = 2;
constexpr int kMaxTicksPerTask = 36;  // more coming due moments than this: one band
// Bytes of a task's name on its timeline row (the table shows it whole).
constexpr std::size_t kLabelNameBytes = 36;
// Cut for reasons in the table and in bar titles; the runs page shows reasons whole.
constexpr std::size_t kReasonBytes = 300;
// The style of every page; classes only (the policy allows no style attribute).
constexpr const char kStyle[] =
    "body{font-family:\"Noto Sans CJK SC\",\"Noto Sans SC\",\"WenQuanYi Micro Hei\",sans-serif;margin:16px;"
    "color:#222;background:#fafafa;font-size:14px}"
    "h1{font-size:20px;margin:0 0 8px}h2{font-size:16px;margin:18px 0 6px}"
    "dl.facts{display:grid;grid-template-columns:max-content auto;gap:2px 14px;margin:0}"
    "dl.facts dt{color:#666}dl.facts dd{margin:0}"
    "table{border-collapse:collapse;background:#fff}"
    "th,td{border:1px solid #ddd;padding:3px 6px;text-align:left;vertical-align:top}"
    "th{background:#eee;font-weight:600;white-space:nowrap}td.reason{max-width:30em;overflow-wrap:anywhere}"
    "td.time,td.next,td.schedule{white-space:nowrap}"
    "td.name{max-width:20em;overflow-wrap:anywhere}"
    ".badge{display:inline-block;padding:0 6px;border-radius:3px;color:#fff;background:#888}"
    ".badge.ok{background:#2e9d4f}.badge.failed{background:#d6402b}.badge.killed{background:#7b3fa0}"
    ".badge.missed{background:#e09600}.badge.running{background:#2f7fd8}"
    ".warn{color:#b35c00}.good{color:#2e7d32}.bad{color:#c62828}.muted{color:#777}"
    ".legend span{margin-right:14px}.swatch{display:inline-block;width:12px;height:12px;margin-right:4px;"
    "vertical-align:-1px;background:#888}"
    ".swatch.ok{background:#2e9d4f}.swatch.failed{background:#d6402b}.swatch.killed{background:#7b3fa0}"
    ".swatch.missed{background:#f0a500}.swatch.running{background:#2f7fd8}.swatch.due{background:#555;width:3px}"
    ".timeline{overflow-x:auto;background:#fff;border:1px solid #ddd}"
    "svg text{font-size:11px;fill:#333}svg .axis text{fill:#666}svg .grid{stroke:#e6e6e6}"
    "svg .future{fill:#f1f5fb}svg .alt{fill:#f8f8f8}svg .now{stroke:#c62828;stroke-width:1.5}"
    "svg .run.ok{fill:#2e9d4f}svg .run.failed{fill:#d6402b}svg .run.killed{fill:#7b3fa0}"
    "svg .run.running{fill:#2f7fd8}svg .missed{fill:#f0a500;stroke:#8a5a00;stroke-width:1}"
    "svg .run:hover,svg .run:focus,svg .selected{stroke:#000;stroke-width:1.5;outline:none}"
    "svg .due line{stroke:#555;stroke-width:1.5}svg .due rect{fill:#555;opacity:.25}"
    "#detail{position:fixed;right:12px;bottom:12px;max-width:40em;max-height:50vh;overflow:auto;background:#fff;"
    "border:1px solid #999;padding:8px 10px;white-space:pre-wrap;font-family:monospace;font-size:12px;"
    "box-shadow:0 2px 8px rgba(0,0,0,.25)}"
    "#stale{color:#c62828}"
    "pre.output{background:#f4f4f4;border:1px solid #ddd;padding:6px;white-space:pre-wrap;overflow-wrap:anywhere;"
    "max-height:30em;overflow:auto;margin:4px 0}"
    "section.run-entry{background:#fff;border:1px solid #ddd;padding:6px 10px;margin:8px 0}";

// Shows a bar's details in the panel on click or focus, and fetches the page
// every 30 s (with the page's own credentials, so that a proxy's login goes
// along), swapping the live part in one step (counted in the body's
// data-refreshed). Nothing from the fetched page runs: only its #live
// element is taken over.
constexpr const char kScript[] =
    "(function(){"
    "var detail=document.getElementById('detail');"
    "function pick(t){return t&&t.closest?t.closest('.run,.missed'):null;}"
    "function show(el){var t=el.querySelector('title');if(!t)return;"
    "var old=document.querySelector('.selected');if(old)old.classList.remove('selected');"
    "el.classList.add('selected');detail.textContent=t.textContent;detail.hidden=false;}"
    "document.addEventListener('click',function(e){var el=pick(e.target);"
    "if(el)show(el);else if(!detail.contains(e.target))detail.hidden=true;});"
    "document.addEventListener('focusin',function(e){var el=pick(e.target);if(el)show(el);});"
    "document.addEventListener('keydown',function(e){if(e.key==='Escape')detail.hidden=true;});"
    "var stale=document.getElementById('stale'),refreshed=0;"
    "function refresh(){fetch(location.pathname,{cache:'no-store',credentials:'same-origin'})"
    ".then(function(r){if(!r.ok)throw new Error(String(r.status));return r.text();})"
    ".then(function(html){var fresh=new DOMParser().parseFromString(html,'text/html').getElementById('live');"
    "var live=document.getElementById('live');if(!fresh||!live)throw new Error('page');"
    "live.replaceWith(document.adoptNode(fresh));stale.hidden=true;"
    "document.body.setAttribute('data-refreshed',String(++refreshed));})"
    ".catch(function(){stale.hidden=false;});}"
    "setInterval(refresh,30000);"
    "})();";

std::string Shown(Clock::time_point t) { return DisplayLocalTime(t); }

// Splits `t` in the process's local zone; the axis uses it for its hour grid and midnight labels.
std::tm LocalParts(Clock::time_point t) {
  std::time_t seconds = Clock::to_time_t(t);
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return parts;
}

// The scheduler's LastResult code 1 gives ok and 2 gives failed. Any other code gives an empty
// word, which the table shows as "—" unless the task is running.
const char* ResultWord(int lastResult, bool running) {
  if (running) return "running";
  return lastResult == 1 ? "ok" : lastResult == 2 ? "failed" : "";
}

// The five looks map to the class names of kStyle; a value outside them falls back to "failed".
Markup LookMarkup(RunLook look) {
  switch (look) {
    case RunLook::Ok: return "ok";
    case RunLook::Failed: return "failed";
    case RunLook::Killed: return "killed";
    case RunLook::Missed: return "missed";
    case RunLook::Running: return "running";
  }
  return "failed";
}

// The words of a missed moment's reason code, "not-running (服务未运行)".
std::string MissedReasonWords(const std::string& code) {
  // A code that matches none of these four reasons is shown as it is.
  for (MissedReason reason : {MissedReason::NotRunning, MissedReason::StillRunning, MissedReason::LateCheck,
                              MissedReason::Undecided}) {
    if (code == MissedReasonCode(reason)) return code + "（" + MissedReasonText(reason) + "）";
  }
  return code;
}

// Task types "0" and "1" are php, "2" and "3" are exe, and any other type leaves the cell empty.
const char* KindOf(const std::string& taskType) {
  if (taskType == "0" || taskType == "1") return "php";
  if (taskType == "2" || taskType == "3") return "exe";
  return "";
}

// A fixed schedule is described from Interval and ExecTime, a cycle from Interval alone.
std::string ScheduleWords(const tagTaskView& t) {
  return t.Fixed ? FixedScheduleText(t.Interval, t.ExecTime) : CycleScheduleText(t.Interval);
}

// With `refreshing`, the noscript meta tag reloads the page every 30 s when scripts are off. The
// nonce on the style tag must equal the one in StatusPageHeaders, or the policy, whose default-src
// is 'none', blocks the style.
void WriteHead(CHtmlOut& out, std::string_view title, std::string_view nonce, bool refreshing) {
  out << "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
  out.Text(title);
  out << "</title>\n";
  if (refreshing) out << "<noscript><meta http-equiv=\"refresh\" content=\"30\"></noscript>\n";
  out << "<style nonce=\"";
  out.Text(nonce);
  out << "\">" << Markup(kStyle) << "</style>\n</head>\n<body>\n";
}

// The text of a run's details: the bar's <title>, and the panel's text.
void WriteRunDetails(CHtmlOut& out, const tagRunRecord& r, std::string_view taskLabel) {
  out << "任务 ";
  out.Text(taskLabel);
  RunLook look = LookOf(r);
  // A missed moment has no start, duration or output, so it shows its due moment (End when Due is
  // absent) and when it was found, and returns.
  if (look == RunLook::Missed) {
    out << "\n应执行于 ";
    out.Text(r.Due ? Shown(*r.Due) : Shown(r.End));
    out << "\n结果 missed（未执行）：";
    out.TextCut(MissedReasonWords(r.Reason), kReasonBytes);
    out << "\n发现于 ";
    out.Text(Shown(r.End));
    return;
  }
  out << "\n开始 ";
  out.Text(Shown(r.Start));
  out << "\n时长 ";
  out.Text(DurationText(r.End - r.Start));
  out << "\n结果 " << LookMarkup(look);
  if (!r.Reason.empty()) {
    out << "：";
    out.TextCut(r.Reason, kReasonBytes);
  }
  // A signal is shown instead of an exit code; at most one of the two appears.
  if (r.Signal) {
    out << "（信号 ";
    out.Number(*r.Signal);
    out << "）";
  } else if (r.ExitCode) {
    out << "（退出码 ";
    out.Number(*r.ExitCode);
    out << "）";
  }
  out << "\n触发 ";
  out.Text(RunTriggerName(r.Trigger));
  if (!r.Installation.empty()) {
    out << "\n服务器 ";
    out.Text(r.Installation);
  }
  // OutputBytes is the whole output's size, while the head shown is cut to kTimelineOutputBytes.
  out << "\n输出（共 ";
  out.Number(static_cast<long long>(r.OutputBytes));
  out << " 字节）";
  if (!r.OutputHead.empty()) {
    out << "：\n";
    out.TextCut(r.OutputHead, kTimelineOutputBytes);
  }
}

// One row of the timeline: a task of the scheduler, a task the scheduler
// does not hold (any more), or the scripts run by path.
struct tagTimelineRow {
  // Task is null for rows the scheduler does not hold. Runs points into tagStatusPageData::Runs,
  // so that data must outlive the rows.
  std::string TaskId;
  std::string Label;  // "id name"
  const tagTaskView* Task = nullptr;
  std::vector<const tagRunRecord*> Runs;
};

class CTimeline {
 public:
  // The span runs from kTimelinePast before now to kTimelineAhead after it.
  CTimeline(Clock::time_point now) : now_(now), start_(now - kTimelinePast), end_(now + kTimelineAhead) {}

  // Clamps `t` into the span and then places it after the label column. For example, 3.5 h after
  // the start gives 240 + 3.5·40 = 380.
  double X(Clock::time_point t) const {
    t = std::clamp(t, start_, end_);
    return kLabelWidth + std::chrono::duration<double>(t - start_).count() / 3600.0 * kHourWidth;
  }
  double PlotRight() const { return X(end_); }
  bool Inside(Clock::time_point t) const { return t >= start_ && t <= end_; }
  Clock::time_point Start() const { return start_; }
  Clock::time_point End() const { return end_; }
  Clock::time_point Now() const { return now_; }

 private:
  Clock::time_point now_;
  Clock::time_point start_;
  Clock::time_point end_;
};

// Draws the future part first, from now to the right edge, so the grid lines drawn after it lie on
// top.
void WriteAxis(CHtmlOut& out, const CTimeline& line, double height) {
  out << "<g class=\"axis\">";
  // The future part, shaded.
  out << "<rect class=\"future\" x=\"";
  out.Decimal(line.X(line.Now()));
  out << "\" y=\"0\" width=\"";
  out.Decimal(line.PlotRight() - line.X(line.Now()));
  out << "\" height=\"";
  out.Decimal(height);
  out << "\"/>";
  // A line at every full local hour, a label every third hour and at midnight.
  std::tm first = LocalParts(line.Start());
  // Finds the first full local hour after the start: at 10:17:30 it adds (60−17)·60−30 = 2550 s
  // and reaches 11:00:00. A start exactly on the hour would gain a whole hour this way, so the
  // next line takes the start itself.
  Clock::time_point hour = line.Start() + std::chrono::seconds((60 - first.tm_min) * 60 - first.tm_sec);
  if (first.tm_min == 0 && first.tm_sec == 0) hour = line.Start();
  for (; hour <= line.End(); hour += std::chrono::hours(1)) {
    std::tm parts = LocalParts(hour);
    double x = line.X(hour);
    out << "<line class=\"grid\" x1=\"";
    out.Decimal(x);
    out << "\" y1=\"";
    out.Decimal(kAxisHeight - 6);
    out << "\" x2=\"";
    out.Decimal(x);
    out << "\" y2=\"";
    out.Decimal(height);
    out << "\"/>";
    // Only every third local hour gets a label, and midnight is labeled with its month and day
    // instead.
    if (parts.tm_hour % 3 != 0) continue;
    char label[16];
    if (parts.tm_hour == 0) {
      std::snprintf(label, sizeof label, "%02d-%02d", parts.tm_mon + 1, parts.tm_mday);
    } else {
      std::snprintf(label, sizeof label, "%02d:00", parts.tm_hour);
    }
    out << "<text x=\"";
    // Shifted left so the label sits about centered on its grid line.
    out.Decimal(x - 14);
    out << "\" y=\"";
    out.Decimal(kAxisHeight - 10);
    out << "\">";
    out.Text(label);
    out << "</text>";
  }
  out << "</g>";
}

// A bar's rectangle from `x1` to `x2` in the row at `y`, up to the start of
// its title.
void WriteBarStart(CHtmlOut& out, CHtmlOut::Markup look, const std::string& taskId, double x1, double x2, double y) {
  // Leaves the <title> open: the caller writes the details and closes both the title and the rect.
  out << "<rect class=\"run " << look << "\" tabindex=\"0\" data-task=\"";
  out.Text(taskId);
  out << "\" x=\"";
  out.Decimal(x1);
  out << "\" y=\"";
  // (20 − 12) / 2 = 4 units below the row's top.
  out.Decimal(y + (kRowHeight - kBarHeight) / 2);
  out << "\" width=\"";
  out.Decimal(std::max(x2 - x1, kMinBarWidth));
  out << "\" height=\"";
  out.Decimal(kBarHeight);
  out << "\"><title>";
}

void WriteBar(CHtmlOut& out, const CTimeline& line, const tagRunRecord& r, std::string_view label, double y) {
  RunLook look = LookOf(r);
  // A missed moment is a diamond 12 wide and 14 tall at its due moment, with corners at (x, y+1),
  // (x+6, y+8), (x, y+15) and (x−6, y+8).
  if (look == RunLook::Missed) {
    Clock::time_point at = r.Due.value_or(r.End);
    double x = line.X(at);
    out << "<path class=\"missed\" tabindex=\"0\" data-task=\"";
    out.Text(r.TaskId);
    out << "\" d=\"M";
    out.Decimal(x);
    out << ",";
    out.Decimal(y + 1);
    out << "l6,7l-6,7l-6,-7z\"><title>";
    WriteRunDetails(out, r, label);
    out << "</title></path>";
    return;
  }
  // The bar is clipped to the span's start on the left and to now on the right. An End before
  // Start counts as Start, which gives zero width, so the minimum width applies.
  double x1 = line.X(std::max(r.Start, line.Start()));
  double x2 = line.X(std::min(std::max(r.End, r.Start), line.Now()));
  WriteBarStart(out, LookMarkup(look), r.TaskId, x1, x2, y);
  WriteRunDetails(out, r, label);
  out << "</title></rect>";
}

// A run that goes on now, from its start to now.
void WriteRunningBar(CHtmlOut& out, const CTimeline& line, const tagTaskView& t, std::string_view label, double y) {
  // Without a known start the bar begins at now, so it gets only the minimum width, and its title
  // shows "?".
  Clock::time_point start = t.LastStart.value_or(line.Now());
  double x1 = line.X(std::max(start, line.Start()));
  double x2 = line.X(line.Now());
  WriteBarStart(out, "running", t.TaskId, x1, x2, y);
  out << "任务 ";
  out.Text(label);
  out << "\n开始 ";
  out.Text(t.LastStart ? Shown(*t.LastStart) : std::string("?"));
  out << "\n结果 running（执行中）";
  if (t.LastStart) {
    out << "\n已执行 ";
    out.Text(DurationText(line.Now() - *t.LastStart));
  }
  out << "</title></rect>";
}

// The due moments of a task still to come within the timeline.
void WriteTicks(CHtmlOut& out, const CTimeline& line, const tagTaskView& t, std::string_view label, double y) {
  // Nothing is drawn when the next due moment is unknown or lies past the span.
  if (!t.NextDue || *t.NextDue > line.End()) return;
  // A fixed task repeats every Interval days and a cycle every Interval minutes. The step is at
  // least one unit, so the loop below always moves forward.
  Clock::duration period = t.Fixed ? Clock::duration(std::chrono::hours(24) * std::max(t.Interval, 1))
                                   : Clock::duration(std::chrono::minutes(std::max(t.Interval, 1)));
  std::vector<Clock::time_point> ticks;
  bool dense = false;
  // A moment whose 30-second window is open now shows at now.
  Clock::time_point first = std::max(*t.NextDue, line.Now());
  for (Clock::time_point at = first; at <= line.End(); at += period) {
    // Once 36 moments are collected and another would still fit, the row shows one band from the
    // first moment to the right edge. For example, a 10-minute cycle reaches its 36th moment 350
    // min after the first, and a 37th moment within the span makes it a band.
    if (static_cast<int>(ticks.size()) == kMaxTicksPerTask) {
      dense = true;
      break;
    }
    ticks.push_back(at);
  }
  if (ticks.empty()) return;
  out << "<g class=\"due\" data-task=\"";
  out.Text(t.TaskId);
  out << "\"><title>任务 ";
  out.Text(label);
  out << "\n下次执行 ";
  out.Text(Shown(ticks.front()));
  out << "\n计划 ";
  out.Text(ScheduleWords(t));
  out << "</title>";
  if (dense) {
    out << "<rect x=\"";
    out.Decimal(line.X(ticks.front()));
    out << "\" y=\"";
    out.Decimal(y + 3);
    out << "\" width=\"";
    out.Decimal(line.PlotRight() - line.X(ticks.front()));
    out << "\" height=\"";
    out.Decimal(kRowHeight - 6);
    out << "\"/>";
  } else {
    for (Clock::time_point at : ticks) {
      double x = line.X(at);
      out << "<line x1=\"";
      out.Decimal(x);
      out << "\" y1=\"";
      out.Decimal(y + 2);
      out << "\" x2=\"";
      out.Decimal(x);
      out << "\" y2=\"";
      out.Decimal(y + kRowHeight - 2);
      out << "\"/>";
    }
  }
  out << "</g>";
}

std::vector<tagTimelineRow> TimelineRows(const tagStatusPageData& data) {
  std::vector<tagTimelineRow> rows;
  std::map<std::string, std::size_t> rowOf;
  if (data.Scheduler) {
    for (const tagTaskView& t : data.Scheduler->Tasks) {
      if (rowOf.count(t.TaskId) != 0) continue;
      rowOf[t.TaskId] = rows.size();
      rows.push_back({t.TaskId, t.TaskId + " " + t.TaskName, &t, {}});
    }
  }
  // Runs of tasks the scheduler does not hold (removed or disabled since),
  // by id, and the scripts run by path last.
  std::map<std::string, std::vector<const tagRunRecord*>> others;
  std::vector<const tagRunRecord*> scripts;
  for (const tagRunRecord& r : data.Runs) {
    if (r.TaskId.empty()) {
      scripts.push_back(&r);
    } else if (auto found = rowOf.find(r.TaskId); found != rowOf.end()) {
      rows[found->second].Runs.push_back(&r);
    } else {
      others[r.TaskId].push_back(&r);
    }
  }
  for (auto& [id, runs] : others) {
    rows.push_back({id, id + " " + runs.back()->TaskName + "（未加载）", nullptr, std::move(runs)});
  }
  if (!scripts.empty()) rows.push_back({"", "按路径执行的脚本", nullptr, std::move(scripts)});
  for (tagTimelineRow& row : rows) {
    // Within a row, runs are ordered by start and missed moments by due moment; the stable sort
    // keeps records with equal times in input order.
    std::stable_sort(row.Runs.begin(), row.Runs.end(), [](const tagRunRecord* a, const tagRunRecord* b) {
      return (a->Result == kRunMissed ? a->Due.value_or(a->End) : a->Start) <
             (b->Result == kRunMissed ? b->Due.value_or(b->End) : b->Start);
    });
  }
  return rows;
}

// The newest missed moment of each task in the timeline's past.
std::map<std::string, const tagRunRecord*> MissedInWindow(const std::vector<tagRunRecord>& runs) {
  std::map<std::string, const tagRunRecord*> newest;
  for (const tagRunRecord& r : runs) {
    if (r.Result != kRunMissed) continue;
    const tagRunRecord*& slot = newest[r.TaskId];
    // Compares due moments, using End when a record has no Due.
    if (slot == nullptr || r.Due.value_or(r.End) > slot->Due.value_or(slot->End)) slot = &r;
  }
  return newest;
}

}  // namespace

// Missed comes first. A signal, or one of the timeout or stop reason texts, makes a run "killed"
// whatever its result. Otherwise only kRunSucceeded is ok and any other result is failed.
RunLook LookOf(const tagRunRecord& r) {
  if (r.Result == kRunMissed) return RunLook::Missed;
  if (r.Signal || r.Reason == kProcessTimeoutText || r.Reason == kEndedByStopText ||
      r.Reason == kEndedByServiceText) {
    return RunLook::Killed;
  }
  return r.Result == kRunSucceeded ? RunLook::Ok : RunLook::Failed;
}

const char* LookName(RunLook look) { return LookMarkup(look).text; }

// Negative durations become zero. For example, 45250 ms gives "45.250 s", 61500 ms gives "1 min 01
// s", and 7380000 ms gives "2 h 03 min".
std::string DurationText(Clock::duration duration) {
  long long ms = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
  char text[48];
  if (ms < 60000) {
    std::snprintf(text, sizeof text, "%lld.%03lld s", ms / 1000, ms % 1000);
  } else if (ms < 3600000) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", ms / 60000, ms / 1000 % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld h %02lld min", ms / 3600000, ms / 60000 % 60);
  }
  return text;
}

void WriteServiceFacts(CHtmlOut& out, const tagStatusPageData& data) {
  const tagServiceFacts& s = data.Service;
  out << "<dl class=\"facts\">\n<dt>状态</dt><dd id=\"state\">";
  out.Text(s.State);
  out << "</dd>\n<dt>版本</dt><dd>";
  out.Text(s.Version);
  out << "</dd>\n<dt>启动于</dt><dd>";
  if (s.Since) {
    out.Text(Shown(*s.Since));
  } else {
    out << "—";
  }
  out << "</dd>\n";
  if (!s.Installation.empty()) {
    out << "<dt>本服务器</dt><dd id=\"installation\">";
    out.Text(s.Installation);
    out << "（集群模式）</dd>\n";
  }
  out << "<dt>数据库</dt>";
  if (!s.LastDbAnswer) {
    out << "<dd id=\"database\" class=\"bad\">尚未应答</dd>\n";
  } else {
    // Clamped at zero in case the last answer is stamped after Now.
    long long silent = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::seconds>(data.Now - *s.LastDbAnswer).count());
    // The same bound as /health.
    if (silent <= 60) {
      out << "<dd id=\"database\" class=\"good\">可连接（";
      out.Number(silent);
      out << " 秒前应答）</dd>\n";
    } else {
      out << "<dd id=\"database\" class=\"bad\">不可连接（已 ";
      out.Number(silent);
      out << " 秒无应答）</dd>\n";
    }
  }
  out << "<dt>时区</dt><dd>";
  if (!s.ZoneName.empty()) {
    out.Text(s.ZoneName);
    out << " ";
  }
  // The zone name, when known, comes first; the UTC offset at Now follows it.
  out << "UTC";
  out.Text(LocalUtcOffset(data.Now));
  out << "</dd>\n<dt>页面生成于</dt><dd>";
  out.Text(Shown(data.Now));
  out << "</dd>\n</dl>\n";
}

void WriteTaskTable(CHtmlOut& out, const tagStatusPageData& data) {
  if (!data.Scheduler) {
    out << "<p class=\"warn\">调度器尚未启动，还没有任务。</p>\n";
    return;
  }
  std::map<std::string, const tagRunRecord*> missed = MissedInWindow(data.Runs);
  out << "<table id=\"tasks\">\n<thead><tr><th>ID</th><th>名称</th><th>类型</th><th>计划</th><th>上次开始</th>"
         "<th>上次结果</th><th>下次执行</th><th>错过</th></tr></thead>\n<tbody>\n";
  for (const tagTaskView& t : data.Scheduler->Tasks) {
    out << "<tr data-task=\"";
    out.Text(t.TaskId);
    // Relative links, so that the page also works below a proxy's prefix.
    out << "\"><td class=\"id\"><a href=\"runs/";
    // Encoded as one path segment, so an id with a slash or other reserved characters still links
    // to its own runs page.
    out.Text(PercentEncodeSegment(t.TaskId));
    out << "\">";
    out.Text(t.TaskId);
    out << "</a></td><td class=\"name\">";
    out.Text(t.TaskName);
    out << "</td><td>";
    out.Text(KindOf(t.TaskType));
    out << "</td><td class=\"schedule\">";
    out.Text(ScheduleWords(t));
    out << "</td><td class=\"time\">";
    if (t.LastStart) {
      out.Text(Shown(*t.LastStart));
    } else {
      out << "—";
    }
    out << "</td><td class=\"reason\">";
    // The reason comes from the history's record of that very run.
    const tagRunRecord* last = nullptr;
    if (auto found = data.LastRuns.find(t.TaskId); found != data.LastRuns.end()) {
      const tagRunRecord& r = found->second;
      // The history record is used only if it started within 2 s of the scheduler's LastStart, or
      // if the scheduler knows no start. Otherwise the record belongs to an older run.
      if (!t.LastStart || std::chrono::abs(r.Start - *t.LastStart) <= std::chrono::seconds(2)) last = &r;
    }
    // The order of precedence is: a running badge; then the scheduler's word colored by the
    // matched record's look (for example "failed" shown as killed), with the reason for any result
    // but success; then the scheduler's result alone; then "—".
    std::string word = ResultWord(t.LastResult, t.Running);
    if (t.Running) {
      out << "<span class=\"badge running\">running</span>";
    } else if (last != nullptr && !word.empty()) {
      out << "<span class=\"badge " << LookMarkup(LookOf(*last)) << "\">";
      out.Text(word);
      out << "</span>";
      if (last->Result != kRunSucceeded && !last->Reason.empty()) {
        out << " ";
        out.TextCut(last->Reason, kReasonBytes);
      }
      if (last->Signal) {
        out << "（信号 ";
        out.Number(*last->Signal);
        out << "）";
      }
    } else if (!word.empty()) {
      // Without a matching record only the ok and failed colors can be told apart.
      out << "<span class=\"badge " << (t.LastResult == 1 ? Markup("ok") : Markup("failed")) << "\">";
      out.Text(word);
      out << "</span>";
    } else {
      out << "—";
    }
    out << "</td><td class=\"next\">";
    if (t.NextDue) {
      out.Text(Shown(*t.NextDue));
    } else {
      out << "<span class=\"muted\">— time of day not readable</span>";
    }
    out << "</td><td class=\"missed-mark\">";
    // The newest missed moment: this process's own, or one in the history
    // of the last day (also one a previous instance found).
    std::optional<Clock::time_point> missedDue = t.LastMissedDue;
    std::string missedReason = t.LastMissedReason;
    if (auto found = missed.find(t.TaskId); found != missed.end()) {
      Clock::time_point due = found->second->Due.value_or(found->second->End);
      // A missed moment from the history replaces the process's own only when it is newer, and it
      // brings its own reason along.
      if (!missedDue || due > *missedDue) {
        missedDue = due;
        missedReason = found->second->Reason;
      }
    }
    if (missedDue) {
      out << "<span class=\"warn\">⚠ ";
      out.Text(Shown(*missedDue));
      out << " ";
      out.Text(MissedReasonWords(missedReason));
      // MissedCount is the scheduler's count, shown only when it is more than one.
      if (t.MissedCount > 1) {
        out << "，本次启动以来共 ";
        out.Number(static_cast<long long>(t.MissedCount));
        out << " 次";
      }
      out << "</span>";
    }
    out << "</td></tr>\n";
  }
  out << "</tbody>\n</table>\n";
}

void WriteTimeline(CHtmlOut& out, const tagStatusPageData& data) {
  CTimeline line(data.Now);
  std::vector<tagTimelineRow> rows = TimelineRows(data);
  // The legend counts records of data.Runs by look. Running bars come from the scheduler's task
  // views, so "running" gets no count.
  int counts[5] = {0, 0, 0, 0, 0};
  for (const tagRunRecord& r : data.Runs) ++counts[static_cast<int>(LookOf(r))];
  out << "<p class=\"legend\"><span><i class=\"swatch ok\"></i>成功 ok ";
  out.Number(counts[static_cast<int>(RunLook::Ok)]);
  out << "</span><span><i class=\"swatch failed\"></i>失败 failed ";
  out.Number(counts[static_cast<int>(RunLook::Failed)]);
  out << "</span><span><i class=\"swatch killed\"></i>被终止/超时 killed ";
  out.Number(counts[static_cast<int>(RunLook::Killed)]);
  out << "</span><span><i class=\"swatch missed\"></i>错过 missed ";
  out.Number(counts[static_cast<int>(RunLook::Missed)]);
  out << "</span><span><i class=\"swatch running\"></i>执行中 running</span>"
         "<span><i class=\"swatch due\"></i>将要执行</span></p>\n";
  // Room is kept for at least one row. With three rows the height is 30 + 3·20 + 4 = 94.
  const double height = kAxisHeight + kRowHeight * static_cast<double>(std::max<std::size_t>(rows.size(), 1)) + 4;
  const double width = line.PlotRight() + 10;
  out << "<div class=\"timeline\"><svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" width=\"";
  out.Decimal(width, 0);
  out << "\" height=\"";
  out.Decimal(height, 0);
  out << "\" viewBox=\"0 0 ";
  out.Decimal(width, 0);
  out << " ";
  out.Decimal(height, 0);
  out << "\" role=\"img\" aria-label=\"过去 24 小时的执行\">";
  // Shades every second row, starting with the second. The stripes are drawn before the axis
  // because SVG paints in document order, so the grid lines stay visible on top of them.
  for (std::size_t i = 1; i < rows.size(); i += 2) {
    out << "<rect class=\"alt\" x=\"0\" y=\"";
    out.Decimal(kAxisHeight + kRowHeight * static_cast<double>(i));
    out << "\" width=\"";
    out.Decimal(width, 0);
    out << "\" height=\"";
    out.Decimal(kRowHeight);
    out << "\"/>";
  }
  WriteAxis(out, line, height);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const tagTimelineRow& row = rows[i];
    const double y = kAxisHeight + kRowHeight * static_cast<double>(i);
    out << "\n<g class=\"task\" data-task=\"";
    out.Text(row.TaskId);
    out << "\"><text x=\"4\" y=\"";
    out.Decimal(y + 14);
    out << "\">";
    // The label is cut to 36 bytes on the row, and its <title> holds the whole label.
    out.TextCut(row.Label, kLabelNameBytes);
    out << "<title>";
    out.Text(row.Label);
    out << "</title></text>";
    // Recorded bars come first, then the running bar, then the due ticks, so later marks are drawn
    // over earlier ones.
    for (const tagRunRecord* r : row.Runs) WriteBar(out, line, *r, row.Label, y);
    if (row.Task != nullptr && row.Task->Running) WriteRunningBar(out, line, *row.Task, row.Label, y);
    if (row.Task != nullptr) WriteTicks(out, line, *row.Task, row.Label, y);
    out << "</g>";
  }
  // The now line is drawn last so it crosses every row on top.
  double nowX = line.X(line.Now());
  out << "\n<line class=\"now\" x1=\"";
  out.Decimal(nowX);
  out << "\" y1=\"";
  out.Decimal(kAxisHeight - 6);
  out << "\" x2=\"";
  out.Decimal(nowX);
  out << "\" y2=\"";
  out.Decimal(height);
  out << "\"/></svg></div>\n";
}

std::string BuildStatusPage(const tagStatusPageData& data, std::string_view nonce) {
  CHtmlOut out;
  std::size_t tasks = data.Scheduler ? data.Scheduler->Tasks.size() : 0;
  // A size estimate: 20 tasks and 100 runs reserve 8192 + 18000 + 42000 = 68192 bytes.
  out.Reserve(8192 + tasks * 900 + data.Runs.size() * 420);
  WriteHead(out, data.Service.ServiceName + " 状态", nonce, true);
  // #stale and #detail lie outside #live, so the script's swap keeps the panel and the failure
  // notice in place.
  out << "<p id=\"stale\" hidden>自动刷新失败：下面是较早的状态。</p>\n<div id=\"live\">\n<h1>";
  out.Text(data.Service.ServiceName);
  out << " 定时任务服务</h1>\n";
  WriteServiceFacts(out, data);
  out << "<h2>任务</h2>\n";
  WriteTaskTable(out, data);
  out << "<h2>过去 24 小时的执行</h2>\n";
  WriteTimeline(out, data);
  out << "</div>\n<div id=\"detail\" hidden></div>\n<script nonce=\"";
  out.Text(nonce);
  out << "\">" << Markup(kScript) << "</script>\n</body>\n</html>\n";
  return out.Take();
}

// Runs are shown in the order given, with no automatic refresh. The reason is shown whole, unlike
// on the status page.
std::string BuildRunsPage(const tagRunsPageData& data, std::string_view nonce) {
  CHtmlOut out;
  WriteHead(out, data.ServiceName + " 任务 " + data.TaskId + " 的执行记录", nonce, false);
  out << "<p><a href=\"../\">← 返回状态页</a></p>\n<h1>任务 ";
  out.Text(data.TaskId);
  out << " <span class=\"name\">";
  out.Text(data.TaskName);
  out << "</span> 的最近执行</h1>\n";
  if (!data.Schedule.empty()) {
    out << "<p>计划：";
    out.Text(data.Schedule);
    out << "</p>\n";
  }
  out << "<p class=\"muted\">最近 ";
  out.Number(static_cast<long long>(data.Runs.size()));
  out << " 条记录，新的在前；每次执行保留输出的前 ";
  out.Number(static_cast<long long>(kRunOutputHeadBytes));
  out << " 字节。时间为 UTC";
  out.Text(LocalUtcOffset(data.Now));
  out << "。</p>\n";
  if (data.Runs.empty()) out << "<p>运行记录中没有这个任务的执行。</p>\n";
  for (const tagRunRecord& r : data.Runs) {
    RunLook look = LookOf(r);
    out << "<section class=\"run-entry\" data-result=\"" << LookMarkup(look) << "\">\n<p><span class=\"badge "
        << LookMarkup(look) << "\">" << LookMarkup(look) << "</span> ";
    if (look == RunLook::Missed) {
      out << "应执行于 ";
      out.Text(r.Due ? Shown(*r.Due) : Shown(r.End));
      out << "，未执行：";
      out.Text(MissedReasonWords(r.Reason));
      out << "</p>\n</section>\n";
      continue;
    }
    out.Text(Shown(r.Start));
    out << " · ";
    out.Text(RunTriggerName(r.Trigger));
    out << " · ";
    out.Text(DurationText(r.End - r.Start));
    if (r.Signal) {
      out << " · 信号 ";
      out.Number(*r.Signal);
    } else if (r.ExitCode) {
      out << " · 退出码 ";
      out.Number(*r.ExitCode);
    }
    if (!r.Installation.empty()) {
      out << " · ";
      out.Text(r.Installation);
    }
    out << "</p>\n";
    if (!r.Reason.empty() && r.Result != kRunSucceeded) {
      out << "<p class=\"reason\">原因：";
      out.Text(r.Reason);
      out << "</p>\n";
    }
    out << "<p class=\"muted\">输出共 ";
    out.Number(static_cast<long long>(r.OutputBytes));
    out << " 字节";
    // A page says how many bytes it shows only when the output was longer than the part shown.
    std::string_view head = CutUtf8(r.OutputHead, kRunOutputHeadBytes);
    if (r.OutputBytes > head.size()) {
      out << "，下面是前 ";
      out.Number(static_cast<long long>(head.size()));
      out << " 字节";
    }
    out << "</p>\n";
    if (!head.empty()) {
      out << "<pre class=\"output\">";
      out.Text(head);
      out << "</pre>\n";
    }
    out << "</section>\n";
  }
  out << "</body>\n</html>\n";
  return out.Take();
}

std::string BuildNoSuchTaskPage(std::string_view serviceName, std::string_view taskId, std::string_view nonce) {
  CHtmlOut out;
  WriteHead(out, std::string(serviceName) + " 没有这个任务", nonce, false);
  out << "<p><a href=\"../\">← 返回状态页</a></p>\n<h1>没有任务 ";
  out.Text(taskId);
  out << "</h1>\n<p>调度器没有这个任务，运行记录中也没有它的执行。</p>\n</body>\n</html>\n";
  return out.Take();
}

// The nonce must be the same one passed to the Build functions. connect-src 'self' allows the
// refresh fetch, while default-src 'none' blocks everything else, including any inline code that
// does not carry the nonce.
std::vector<std::pair<std::string, std::string>> StatusPageHeaders(std::string_view nonce) {
  std::string n(nonce);
  return {
      {"Content-Security-Policy", "default-src 'none'; script-src 'nonce-" + n + "'; style-src 'nonce-" + n +
                                      "'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                                      "frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  };
}
