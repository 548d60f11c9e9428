// The status page's handling of outside bytes: a run-history line (peeked at
// for its task id, then parsed) shown on a task's page, and the text
// escaping itself. Whatever the bytes, the id the peek sees is the id the
// parser reads, escaped text holds no markup character and is UTF-8, and a
// record's page has exactly the markup of the same record with plain texts.

#include "fuzz/FuzzSupport.h"
#include "monitor/RunHistory.h"
#include "statuspage/HtmlOut.h"
#include "statuspage/RecentRuns.h"
#include "statuspage/StatusPage.h"
#include "util/TextConvert.h"

namespace {

std::size_t CountOf(const std::string& text, char c) {
  std::size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

std::string Plain(const std::string& text) { return text.empty() ? text : "x"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string text(InputText(data, size));

  const std::string escaped = EscapeHtml(text);
  for (char c : {'<', '>', '"', '\''}) FuzzCheck(escaped.find(c) == std::string::npos, "no markup character survives");
  FuzzCheck(IsValidUtf8(escaped), "escaped text is UTF-8");
  for (char c : PercentEncodeSegment(text)) {
    FuzzCheck((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  c == '-' || c == '.' || c == '_' || c == '~' || c == '%',
              "a path segment holds unreserved characters and escapes only");
  }

  std::optional<std::string> peeked = PeekTaskId(text);
  std::optional<tagRunRecord> record = RunRecordFromJson(text);
  if (!record) return 0;
  if (peeked) FuzzCheck(*peeked == record->TaskId, "the peeked id is the parsed id");

  tagRunsPageData page;
  page.ServiceName = "Tessel_Task";
  page.TaskId = record->TaskId;
  page.TaskName = record->TaskName;
  page.Runs = {*record};
  tagRunsPageData plain = page;
  tagRunRecord& p = plain.Runs.front();
  plain.TaskId = Plain(page.TaskId);
  plain.TaskName = Plain(page.TaskName);
  p.TaskId = Plain(p.TaskId);
  p.TaskName = Plain(p.TaskName);
  p.Installation = Plain(p.Installation);
  p.OutputHead = Plain(p.OutputHead);
  p.Reason = Plain(p.Reason);
  // The reason decides the look of a run (a time-out is drawn as killed).
  if (LookOf(p) != LookOf(*record)) p.Reason = record->Reason;
  const std::string shown = BuildRunsPage(page, "bm9uY2U=");
  const std::string expected = BuildRunsPage(plain, "bm9uY2U=");
  FuzzCheck(CountOf(shown, '<') == CountOf(expected, '<'), "outside text adds no element");
  FuzzCheck(CountOf(shown, '>') == CountOf(expected, '>'), "outside text closes no element");
  return 0;
}
