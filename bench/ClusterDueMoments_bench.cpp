// Due moments of daily tasks on three installations that share one database
// with the cluster mode on: every task due at the same moment each day, the
// day stepped on a clock the three share once every installation has dealt
// with it. The tasks' programs append "<installation> <task> <day>" to one
// file. Counts the (task, day) runs missed (no line) and doubled (more than
// one), and the time it took. Runs on a private MariaDB server
// (VR_MARIADB_SCRIPT, VR_MARIADB_TEMPLATE, as for the tests).
//
//   cluster_due_moments_bench [tasks, default 20] [days, default 50]
//
// Exits with 1 when a run was missed or doubled, or a day was not dealt with.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tasks/SchedulerInstallation.h"
#include "tests/support/PrivateServer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestLogFolder.h"

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::atoi(argv[1]) : 20;
  const int days = argc > 2 ? std::atoi(argv[2]) : 50;
  CTestLogFolder folder;
  CPrivateServer server;
  CTestDatabase database(server.Settings(), "gbk", "bench");
  // The tests' server logs every statement into a table; a production
  // server does not.
  database.Exec("set global general_log=0");
  database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1')");
  database.Exec(DailyTasksStatement(tasks, "record", "08:00:00", "2026-11-30 08:00:05"));

  tagLocalDateTime start;
  tagLocalDateTime firstMoment;
  ParseDateTimeText("2026-12-01 07:00:00", start);
  ParseDateTimeText("2026-12-01 08:00:05", firstMoment);
  auto clock = std::make_shared<CSteppingClock>(start);
  const tagRunRecording recording{folder.root + "/runs.txt", folder.root + "/moment", ""};
  std::vector<std::unique_ptr<CSchedulerInstallation>> installations;
  std::vector<CSchedulerInstallation*> all;
  for (const char* name : {"web-1", "web-2", "web-3"}) {
    tagInstallationSetup setup;
    setup.name = name;
    setup.clock = [clock] { return clock->Now(); };
    setup.timings.checkPeriod = std::chrono::milliseconds(20);
    setup.lockTimings.keepAlive = std::chrono::milliseconds(200);
    installations.push_back(std::make_unique<CSchedulerInstallation>(folder.root + "/" + name, database.Settings(), setup));
    installations.back()->WriteRecordingExecutable("record", recording);
    all.push_back(installations.back().get());
  }
  for (auto& installation : installations) {
    if (!installation->Start()) {
      std::fprintf(stderr, "%s\n", installation->Error().c_str());
      return 1;
    }
  }

  const auto began = std::chrono::steady_clock::now();
  std::string error;
  bool dealt = DriveDailyMoments(all, *clock, recording.momentFile, firstMoment, days, static_cast<size_t>(tasks),
                                 std::chrono::seconds(120), error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  for (auto& installation : installations) installation->Stop();
  WaitForAllMessageThreads(std::chrono::seconds(120));
  if (!dealt) std::fprintf(stderr, "%s\n", error.c_str());

  std::vector<tagRecordedRun> lines = ReadRecordedRuns(recording.linesFile);
  RunsByTaskAndMoment runs = GroupRecordedRuns(lines);
  int missed = 0;
  int doubled = 0;
  size_t expectedLines = 0;  // the lines of the due (task, day) pairs; any other line is a run never due
  for (int day = 0; day < days; ++day) {
    const std::string date = FormatDate(AddDays(firstMoment, day));
    for (int t = 1; t <= tasks; ++t) {
      auto found = runs.find({"d" + std::to_string(t), date});
      if (found == runs.end()) {
        ++missed;
        continue;
      }
      expectedLines += found->second.size();
      if (found->second.size() > 1) ++doubled;
    }
  }
  const int moments = tasks * days;
  std::map<std::string, int> perInstallation;
  for (const tagRecordedRun& line : lines) ++perInstallation[line.installation];
  std::printf("%d due moments (%d tasks x %d days), 3 installations: %zu runs, %d missed, %d doubled\n", moments,
              tasks, days, lines.size(), missed, doubled);
  std::printf("runs per installation:");
  for (const auto& [name, count] : perInstallation) std::printf(" %s %d", name.c_str(), count);
  std::printf("\ntime: %.1f s in all, %.1f ms per day, %.2f ms per due moment\n", seconds, 1000 * seconds / days,
              1000 * seconds / moments);
  const size_t strays = lines.size() - expectedLines;
  if (strays != 0) std::printf("%zu runs that were never due\n", strays);
  return dealt && missed == 0 && doubled == 0 && strays == 0 ? 0 : 1;
}
