// What the cluster mode's named lock adds to a run: a trivial executable task
// (a link to /bin/true) run again and again through run-now, timed from the
// request until the worker has written the task's end status and cleared
// itself from the list, once on an installation with the cluster mode on and
// once on one with it off, taking turns. Both installations are in this
// process, on a private MariaDB server (VR_MARIADB_SCRIPT,
// VR_MARIADB_TEMPLATE, as for the tests). Prints the median and the 90th
// percentile of each, the ratio of the medians, and the time the lock takes
// alone (taken and given back on the session, no run). The time of the
// run-now request alone (it takes the lock) is printed too.
//
//   cluster_lock_overhead_bench [runs of each, default 500] [php]
//
// With "php" the task is a PHP script that only answers "+OK", for the
// proportion on a run of the commonest kind of task.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadEndedEvent.h"
#include "tasks/SchedulerInstallation.h"
#include "tests/support/PrivateServer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestLogFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct tagSide {
  const char* name;
  std::string taskId;
  CSchedulerInstallation* installation;
  std::vector<double> micros;
  std::vector<double> startMicros;  // the run-now request alone
};

// One run-now of the side's task, until its worker has left the list; the
// time in microseconds, or a negative number when it did not start or end.
double TimedRun(tagSide& side) {
  CTaskBoard& board = *side.installation->Board();
  const Clock::time_point start = Clock::now();
  if (board.RunTaskNow(side.taskId) != CTaskBoard::RunNowResult::Started) return -1;
  side.startMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  const Clock::time_point limit = start + std::chrono::seconds(60);
  while (true) {
    {
      std::lock_guard guard(board.FixedTaskLock);
      if (board.FixedTasks[0].Worker == nullptr) break;
    }
    if (Clock::now() > limit) return -1;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 500;
  const bool php = argc > 2 && std::string(argv[2]) == "php";
  CTestLogFolder folder;
  CPrivateServer server;
  CTestDatabase database(server.Settings(), "gbk", "bench");
  // The tests' server logs every statement into a table; a production
  // server does not.
  database.Exec("set global general_log=0");
  database.Exec(
      "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1');\n"
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,SCRIPT,TASK_NAME,"
      "USE_FLAG) values ('t','" + std::string(php ? "1" : "2") + "',1,'03:00:00','2026-12-12 03:00:00','1','" +
      (php ? "/task/ok.php" : "true") + "','trivial','1')");
  // Never due: the clock stands at 10:00 of the day of the last run.
  tagLocalDateTime now;
  ParseDateTimeText("2026-12-12 10:00:00", now);
  auto clock = std::make_shared<CSteppingClock>(now);

  std::vector<std::unique_ptr<CSchedulerInstallation>> installations;
  for (bool shares : {true, false}) {
    tagInstallationSetup setup;
    setup.name = shares ? "on" : "off";
    setup.sharesTasks = shares;
    setup.clock = [clock] { return clock->Now(); };
    // The steady state: the lock session is not young.
    setup.lockTimings.freshGrace = std::chrono::milliseconds(0);
    installations.push_back(
        std::make_unique<CSchedulerInstallation>(folder.root + "/" + setup.name, database.Settings(), setup));
    WriteFileText(folder.root + "/" + setup.name + "/webroot/task/ok.php", "<?php\necho '+OK';\n");
    if (symlink("/bin/true", (folder.root + "/" + setup.name + "/bin/true").c_str()) != 0) {
      std::perror("symlink");
      return 1;
    }
    if (!installations.back()->Start()) {
      std::fprintf(stderr, "%s\n", installations.back()->Error().c_str());
      return 1;
    }
  }
  tagSide sides[] = {{"cluster mode on", "t", installations[0].get(), {}, {}},
                     {"cluster mode off", "t", installations[1].get(), {}, {}}};

  // Warm-up, then turns.
  for (int i = 0; i < 20; ++i) {
    for (tagSide& side : sides) TimedRun(side);
  }
  for (int i = 0; i < runs; ++i) {
    // Either side goes first in every other turn.
    for (int turn = 0; turn < 2; ++turn) {
      tagSide& side = sides[(i + turn) % 2];
      double micros = TimedRun(side);
      if (micros < 0) {
        std::fprintf(stderr, "%s: a run did not start or end\n", side.name);
        return 1;
      }
      side.micros.push_back(micros);
    }
    JoinEndedMessageThreads();
  }
  // The lock alone: taken and given back on the "on" installation's session.
  CClusterLocks& locks = *installations[0]->Board()->cluster;
  const std::string lockName = locks.TaskLock("t");
  std::vector<double> lockMicros;
  for (int i = 0; i < runs; ++i) {
    std::string error;
    const Clock::time_point start = Clock::now();
    if (locks.TryTake(lockName, "t", error) != CClusterLocks::Take::Taken) {
      std::fprintf(stderr, "the lock was not taken: %s\n", error.c_str());
      return 1;
    }
    locks.Release(lockName);
    lockMicros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  for (tagSide& side : sides) {
    std::printf("%-17s %5d runs, median %8.1f us, 90th percentile %8.1f us\n", side.name, runs,
                Percentile(side.micros, 0.5), Percentile(side.micros, 0.9));
  }
  for (tagSide& side : sides) {
    std::printf("%-17s the request alone (until the worker is started): median %.1f us\n", side.name,
                Percentile(side.startMicros, 0.5));
  }
  std::printf("lock alone (take and give back): median %.1f us, 90th percentile %.1f us\n", Percentile(lockMicros, 0.5),
              Percentile(lockMicros, 0.9));
  std::printf("ratio of the medians on/off: %.3f\n", Percentile(sides[0].micros, 0.5) / Percentile(sides[1].micros, 0.5));

  for (auto& installation : installations) installation->Stop();
  WaitForAllMessageThreads(std::chrono::seconds(120));
  return 0;
}
