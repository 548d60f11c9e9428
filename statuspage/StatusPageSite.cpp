/*
 * Serves the status page's two HTML pages on the monitoring endpoint. Answer keeps only "/" and
 * paths under "/runs/", makes a fresh nonce for each answer, refuses methods other than GET and
 * HEAD with 405, and otherwise builds the main page or one task's runs page; the security headers
 * for that nonce are then added to every answer it returns. Attach and SetState store the board
 * and the state under lock_. Gather and RunsPage copy the board pointer under that lock and
 * release it before taking the scheduler snapshot, reading the run history and formatting.
 */
#include "statuspage/StatusPageSite.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "monitor/Metrics.h"
#include "statuspage/StatusPage.h"
#include "tasks/NextDue.h"
#include "tasks/SchedulerSnapshot.h"
#include "tasks/TaskBoard.h"
#include "util/Base64.h"

namespace {

// Runs of one task listed on its page, as -history shows by default.
constexpr std::size_t kRunsPageCount = 20;

// An HTML answer. The status is 200 unless the caller passes another, as RunsPage does with 404
// for an unknown task.
tagPageAnswer Page(std::string body, unsigned status = 200) {
  tagPageAnswer answer;
  answer.Status = status;
  answer.ContentType = "text/html; charset=utf-8";
  answer.Body = std::move(body);
  return answer;
}

// A plain-text answer; Answer uses it for the 405.
tagPageAnswer Refused(unsigned status, const char* text) {
  tagPageAnswer answer;
  answer.Status = status;
  answer.ContentType = "text/plain; charset=utf-8";
  answer.Body = text;
  return answer;
}

}  // namespace

// Reads 16 bytes from getrandom, looping because a call may return fewer bytes than asked or be
// interrupted. 16 bytes give 24 Base64 characters, the length the site test's policy regex
// expects.
std::string NewPageNonce() {
  unsigned char bytes[16];
  std::size_t done = 0;
  while (done < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + done, sizeof bytes - done, 0);
    // An interrupted call is retried; any other error, or a return of zero, leaves the loop with
    // the bytes still short.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done < sizeof bytes) {
    // No random bytes to be had: no page may run its script then, rather
    // than one with a nonce that could be guessed.
    return std::string();
  }
  return Base64Encode(bytes, sizeof bytes);
}

// Tries three sources in order. TZ comes first, with a leading ':' dropped (":Asia/Shanghai" gives
// "Asia/Shanghai"). Next is the first line of /etc/timezone, then the part of /etc/localtime's
// link target after "zoneinfo/". If none gives a name, the result is empty.
std::string LocalZoneName() {
  if (const char* zone = std::getenv("TZ"); zone != nullptr && *zone != '\0') {
    return zone[0] == ':' ? std::string(zone + 1) : std::string(zone);
  }
  std::ifstream file("/etc/timezone");
  std::string name;
  if (std::getline(file, name) && !name.empty()) return name;
  char target[PATH_MAX];
  // readlink does not terminate the text, so the string is built from the returned length. A
  // failed call, for example when /etc/localtime is a plain file, returns -1 and the function
  // falls through to the empty result.
  ssize_t length = ::readlink("/etc/localtime", target, sizeof target - 1);
  if (length > 0) {
    std::string link(target, static_cast<std::size_t>(length));
    std::size_t at = link.find("zoneinfo/");
    // 9 is the length of "zoneinfo/", so "/usr/share/zoneinfo/Asia/Shanghai" yields
    // "Asia/Shanghai".
    if (at != std::string::npos) return link.substr(at + 9);
  }
  return std::string();
}

// settings_ is declared before history_, so RunsDirectory is already moved into settings_ when
// history_ is built from it.
CStatusPageSite::CStatusPageSite(tagSettings settings)
    : settings_(std::move(settings)), history_(settings_.RunsDirectory) {}

void CStatusPageSite::Attach(std::shared_ptr<CTaskBoard> board) {
  std::lock_guard guard(lock_);
  board_ = std::move(board);
}

void CStatusPageSite::SetState(std::string state) {
  std::lock_guard guard(lock_);
  state_ = std::move(state);
}

// The board pointer and the state are copied under lock_; everything after that runs without it,
// so a concurrent Attach or SetState affects only later calls.
tagStatusPageData CStatusPageSite::Gather(Clock::time_point now) {
  tagStatusPageData data;
  data.Now = now;
  std::shared_ptr<CTaskBoard> board;
  {
    std::lock_guard guard(lock_);
    board = board_;
    data.Service.State = state_;
  }
  data.Service.ServiceName = settings_.ServiceName;
  data.Service.Version = settings_.Version;
  data.Service.Since = settings_.Since;
  data.Service.Installation = settings_.Installation;
  data.Service.ZoneName = LocalZoneName();
  // A default time point from the metrics means the database has not answered yet, so LastDbAnswer
  // is left empty.
  Clock::time_point answered = CMetrics::Instance().LastDbAnswer();
  if (answered != Clock::time_point{}) data.Service.LastDbAnswer = answered;
  // The snapshot first: the list locks are held only while it copies.
  if (board) data.Scheduler = TakeSchedulerSnapshot(*board);
  // One lower bound serves both the timeline's runs and the search for last runs: 24 hours before
  // now.
  const Clock::time_point since = now - kTimelinePast;
  data.Runs = history_.Since(since);
  // Only tasks that have a last start and are not running now are asked for, each with that start
  // time. Without a snapshot, LastRuns stays empty.
  if (data.Scheduler) {
    std::map<std::string, Clock::time_point> wanted;
    for (const tagTaskView& t : data.Scheduler->Tasks) {
      if (t.LastStart && !t.Running) wanted[t.TaskId] = *t.LastStart;
    }
    data.LastRuns = history_.LastRuns(wanted, since);
  }
  return data;
}

tagPageAnswer CStatusPageSite::MainPage(const std::string& nonce) {
  return Page(BuildStatusPage(Gather(Clock::now()), nonce));
}

// A task is known when the scheduler's snapshot holds its id, and its name and schedule text are
// taken from there. Otherwise only the history decides: no records gives a 404 page, and any
// record gives the page with the newest record's name and no schedule. An empty id skips both
// lookups, so "/runs/" always answers 404.
tagPageAnswer CStatusPageSite::RunsPage(const std::string& taskId, const std::string& nonce) {
  tagRunsPageData data;
  data.Now = Clock::now();
  data.ServiceName = settings_.ServiceName;
  data.TaskId = taskId;
  std::shared_ptr<CTaskBoard> board;
  {
    std::lock_guard guard(lock_);
    board = board_;
  }
  bool known = false;
  if (board && !taskId.empty()) {
    tagSchedulerView view = TakeSchedulerSnapshot(*board);
    for (const tagTaskView& t : view.Tasks) {
      if (t.TaskId != taskId) continue;
      known = true;
      data.TaskName = t.TaskName;
      // A fixed task's text comes from its interval and time of day; a cycle task's text comes
      // from its interval alone.
      data.Schedule = t.Fixed ? FixedScheduleText(t.Interval, t.ExecTime) : CycleScheduleText(t.Interval);
      break;
    }
  }
  if (!taskId.empty()) data.Runs = history_.LastRunsOf(taskId, kRunsPageCount);
  if (!known && data.Runs.empty()) return Page(BuildNoSuchTaskPage(settings_.ServiceName, taskId, nonce), 404);
  // Runs cannot be empty here, because the check above already returned in that case; the list is
  // newest first, so front() is the newest record.
  if (!known) data.TaskName = data.Runs.front().TaskName;
  return Page(BuildRunsPage(data, nonce));
}

void CStatusPageSite::ServeOn(CMetricsEndpoint& endpoint) {
  // Every request the endpoint receives passes through Answer; a nullopt lets the endpoint answer
  // the path itself, as "/other" does in the site test.
  endpoint.SetPageHandler([this](const std::string& method, const std::string& path) { return Answer(method, path); });
}

std::optional<tagPageAnswer> CStatusPageSite::Answer(const std::string& method, const std::string& path) {
  static constexpr std::string_view kRuns = "/runs/";
  const bool main = path == "/";
  // A prefix test: rfind from position 0 matches only at the start. The task id is whatever
  // follows "/runs/".
  const bool runs = path.rfind(kRuns, 0) == 0;
  if (!main && !runs) return std::nullopt;
  // The nonce is made before the method check, so the 405 answer also carries the policy headers.
  // An empty nonce, when no random bytes were available, is passed on unchanged.
  const std::string nonce = NewPageNonce();
  tagPageAnswer answer;
  if (method != "GET" && method != "HEAD") {
    answer = Refused(405, "only GET and HEAD\n");
    answer.Headers.emplace_back("Allow", "GET, HEAD");
  } else if (main) {
    answer = MainPage(nonce);
  } else {
    answer = RunsPage(path.substr(kRuns.size()), nonce);
  }
  // The policy headers are appended after the answer's own headers, so a 405's Allow header comes
  // first.
  for (auto& header : StatusPageHeaders(nonce)) answer.Headers.push_back(std::move(header));
  return answer;
}
