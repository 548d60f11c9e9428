#pragma once
// The status page's HTML, built from data gathered beforehand (no lock is
// held while formatting, and nothing here reads a file or the clock):
//
//   "/"            the service, the tasks table and an SVG timeline of the
//                  last 24 hours and the next 3: one row per task, one bar
//                  per run coloured by its result, missed due moments as
//                  markers, coming due moments as ticks; a bar's details
//                  (its <title>) show on hover, and on click or focus in a
//                  panel; a small script fetches the page every 30 s and
//                  swaps the part that changed in one step (no flicker).
//   "/runs/<id>"   one task's last runs with their captured output.
//
// Every text that comes from outside (the database, a script's output, the
// run history) is written through CHtmlOut::Text, the one place that
// escapes. The page loads nothing from anywhere: its style and script are
// inline and carry `nonce`, which the answer's Content-Security-Policy
// names (StatusPageHeaders).
//
// Times are shown in the process's local zone (the service's), with the
// offset. Labels are Chinese; schedule words, results and reason codes stay
// the English of -status and -history. Thread-safe: plain functions.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "statuspage/HtmlOut.h"
#include "statuspage/StatusPageData.h"

// How a run looks on the timeline and in the tables.
enum class RunLook { Ok, Failed, Killed, Missed, Running };

// A run's look by its record: a missed due moment; a run ended by a signal
// (a kill, a time-out) or by the service; a success; any other failure.
RunLook LookOf(const tagRunRecord& record);
// The CSS class of a look ("ok", "failed", "killed", "missed", "running").
const char* LookName(RunLook look);

// "3.201 s", "12 min 03 s", "2 h 05 min".
std::string DurationText(std::chrono::system_clock::duration duration);

std::string BuildStatusPage(const tagStatusPageData& data, std::string_view nonce);
std::string BuildRunsPage(const tagRunsPageData& data, std::string_view nonce);
// The page for a task the service knows nothing of (404).
std::string BuildNoSuchTaskPage(std::string_view serviceName, std::string_view taskId, std::string_view nonce);

// The parts of the main page, for tests.
void WriteServiceFacts(CHtmlOut& out, const tagStatusPageData& data);
void WriteTaskTable(CHtmlOut& out, const tagStatusPageData& data);
void WriteTimeline(CHtmlOut& out, const tagStatusPageData& data);

// The header lines every page answer carries: a Content-Security-Policy that
// allows only the page's own inline style and script (by `nonce`) and
// fetching the page again, nosniff, no referrer, no framing.
std::vector<std::pair<std::string, std::string>> StatusPageHeaders(std::string_view nonce);
