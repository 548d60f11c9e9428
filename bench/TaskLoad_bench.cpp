// Large installations: the load and the reload of many tasks, and the memory
// each task takes.
//
// A private MariaDB server (the tests' variables VR_MARIADB_SCRIPT and
// VR_MARIADB_TEMPLATE, see scripts/test.sh) gets <tasks> rows in TESSEL_TASK,
// half of them daily executable tasks (type "2"), half interval executable
// tasks (type "3", every 1440 minutes), all naming one program that exists,
// none due while the benchmark runs. The scheduler then starts and loads
// them (the time until its first load has ended), and reloads them
// <reloads> times through its reload message, each time once the scheduler
// is idle: the time from the message until the lists show the reloaded rows
// (looked at every millisecond), and until the scheduler is done with the
// reload (its view of the tasks written, the metrics given the schedules). The resident size of the process
// is read before the start and after the first load. Last, it times the
// scheduler's timer set as it holds one timer per interval task: what the
// scheduler's loop does for every tick (take the due timer, then find the
// next due moment to wait for).
//
//   task_load_bench [tasks, default 20000] [reloads, default 5]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BlockRatio.h"
#include "db/DbLock.h"
#include "platform/ThreadTimers.h"
#include "tasks/SchedulerInstallation.h"
#include "tasks/TaskMessages.h"
#include "tests/support/PrivateServer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestLogFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Rows <first>..<first + count - 1>: even numbers daily, odd ones interval.
std::string TasksStatement(int first, int count, const std::string& program) {
  std::string statement =
      "insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,SCRIPT,TASK_NAME,"
      "USE_FLAG) values ";
  for (int task = first; task < first + count; ++task) {
    std::string id = "t" + std::to_string(task);
    bool daily = task % 2 == 0;
    statement += std::string(task == first ? "" : ",") + "('" + id + "','" + (daily ? "2" : "3") + "'," +
                 (daily ? "1" : "1440") + ",'23:59:59','2099-01-01 00:00:00','1','" + program + "','任务" + id +
                 "','1')";
  }
  return statement;
}

// Microseconds per tick of `count` timers of 1440 minutes set at one
// moment, as a load sets them: the due timer taken, then the next due
// moment found, 2,000 times (or once per timer when fewer).
double TimerTickMicros(int count) {
  ThreadTimerSet timers;
  const auto setAt = ThreadTimerSet::Clock::time_point(std::chrono::hours(1000));
  for (int i = 1; i <= count; ++i) {
    timers.Add(static_cast<TimerId>(i), std::chrono::minutes(1440), setAt + std::chrono::microseconds(i));
  }
  const auto now = setAt + std::chrono::minutes(1440) + std::chrono::seconds(1);
  const int ticks = std::min(count, 2000);
  auto start = Clock::now();
  std::uint64_t sum = 0;
  for (int i = 0; i < ticks; ++i) {
    sum += timers.TakeDue(now);
    if (auto due = timers.NextDue()) sum += static_cast<std::uint64_t>(due->time_since_epoch().count() & 1);
  }
  const double micros = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / ticks;
  return sum == 0 ? -1 : micros;
}

}  // namespace

int main(int argc, char** argv) {
  const int tasks = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20000;
  const int reloads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  CTestLogFolder folder;
  CPrivateServer server;
  CTestDatabase database(server.Settings(), "gbk", "bench");
  database.Exec("set global general_log=0");
  database.Exec("insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1')");
  for (int first = 1; first <= tasks; first += 1000) {
    database.Exec(TasksStatement(first, std::min(1000, tasks - first + 1), "program"));
  }

  tagInstallationSetup setup;
  setup.name = "bench";
  setup.sharesTasks = false;
  CSchedulerInstallation installation(folder.root + "/bench", database.Settings(), setup);
  installation.WriteRecordingExecutable("program", tagRunRecording{folder.root + "/runs.txt", "", ""});

  const long before = ResidentKib();
  auto start = Clock::now();
  if (!installation.Start()) {
    std::fprintf(stderr, "%s\n", installation.Error().c_str());
    return 1;
  }
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long after = ResidentKib();
  const size_t loaded = installation.Fixed().size() + installation.Cycle().size();

  // The scheduler has done everything asked before: a numbered message
  // behind it has begun.
  auto idle = [&] {
    const std::uint64_t marker = installation.Board()->Reloads.Ask();
    PostThreadMessage(installation.Scheduler(), WM_TASK_COMMAND, CMD_RELOAD_EXTUSER,
                      static_cast<std::intptr_t>(marker));
    return installation.Board()->Reloads.WaitBegun(marker, Clock::now() + std::chrono::seconds(300));
  };
  std::vector<double> reloadSeconds;
  std::vector<double> wholeSeconds;  // until the scheduler is done with the reload (its view, the metrics)
  for (int reload = 1; reload <= reloads; ++reload) {
    if (!idle()) {
      std::fprintf(stderr, "the scheduler was not done within 300 s\n");
      return 1;
    }
    // The last row gets a new name: the reload has ended once the lists show it.
    const std::string name = "重载" + std::to_string(reload);
    const std::string lastId = "t" + std::to_string(tasks);
    database.Exec("update TESSEL_TASK set TASK_NAME='" + name + "' where TASK_ID='" + lastId + "'");
    auto begin = Clock::now();
    PostThreadMessage(installation.Scheduler(), WM_TASK_COMMAND, CMD_RELOAD_ALL_TASK, 0);
    bool done = false;
    while (!done && Clock::now() - begin < std::chrono::seconds(120)) {
      {
        // Rows come in the table's order, not the order they were added.
        std::lock_guard fixed(installation.Board()->FixedTaskLock);
        std::lock_guard cycle(installation.Board()->CycleTaskLock);
        for (const tagFixedTask& task : installation.Board()->FixedTasks) {
          if (task.TaskId == lastId) done = task.TaskName == name;
        }
        for (const tagCycleTask& task : installation.Board()->CycleTasks) {
          if (task.TaskId == lastId) done = task.TaskName == name;
        }
      }
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done) {
      std::fprintf(stderr, "reload %d did not end within 120 s\n", reload);
      return 1;
    }
    reloadSeconds.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
    if (!idle()) {
      std::fprintf(stderr, "the scheduler was not done within 300 s\n");
      return 1;
    }
    wholeSeconds.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  installation.Stop();
  WaitForAllMessageThreads(std::chrono::seconds(120));

  tagRatioSummary r = Summarize(reloadSeconds);
  tagRatioSummary whole = Summarize(wholeSeconds);
  std::printf("%d tasks (%zu loaded): first load %.3f s; reload %.3f s (quartiles %.3f – %.3f, %d reloads)\n", tasks,
              loaded, loadSeconds, r.median, r.lower, r.upper, reloads);
  std::printf("  the whole reload, with the view and the metrics after it: %.3f s (quartiles %.3f – %.3f)\n", whole.median,
              whole.lower, whole.upper);
  std::printf("resident size %.1f MiB before the start, %.1f MiB after the load: %.0f bytes per task\n",
              before / 1024.0, after / 1024.0, (after - before) * 1024.0 / tasks);
  std::printf("the scheduler's timers (one per interval task, %d): %.2f µs per tick taken and next due moment found\n",
              tasks / 2, TimerTickMicros(tasks / 2));
  std::printf("load average %.1f\n", LoadAverage());
  return loaded == static_cast<size_t>(tasks) ? 0 : 1;
}
