// The control port's echo request while the database answers nothing. A
// private MariaDB server (VR_MARIADB_SCRIPT, VR_MARIADB_TEMPLATE, as for the
// tests) serves the scheduler and the listener; one client sends echo
// requests one after another and records each round trip, while a second
// client sends commands that need the database every 200 ms. Three phases:
// the server answering, the server stopped with SIGSTOP, the server answering
// again. For each phase: the number of echo round trips, their median and the
// longest (the longest silence a caller of the echo request met).
//
//   frozen_db_echo_bench [seconds frozen, default 30]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/ControlTestClient.h"
#include "control/ServerSocketThread.h"
#include "db/DbConnection.h"
#include "platform/ThreadEndedEvent.h"
#include "tasks/TaskMessages.h"
#include "tasks/TaskThread.h"
#include "tests/support/PrivateServer.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestLogFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

struct tagPhase {
  const char* name;
  std::vector<double> trips;  // ms
};

void Report(tagPhase& phase) {
  std::vector<double>& t = phase.trips;
  if (t.empty()) {
    std::printf("%-10s no round trip\n", phase.name);
    return;
  }
  std::sort(t.begin(), t.end());
  std::printf("%-10s %7zu round trips, median %.3f ms, longest %.1f ms\n", phase.name, t.size(), t[t.size() / 2],
              t.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int frozenSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
  CTestLogFolder folder;
  CPrivateServer server;
  CTestDatabase database(server.Settings(), "gbk", "bench");
  tagDbSettings settings = database.Settings();
  std::atomic<int> codePage{936};
  CDbConnection db(settings, codePage);
  if (!db.Connect(settings)) {
    std::fprintf(stderr, "cannot connect: %s\n", db.ErrorText().c_str());
    return 1;
  }
  database.Exec(
      "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1');\n"
      "insert into DEPARTMENT (DEPT_ID,DEPT_NAME,DEPT_PARENT) values ('12','d','1')");
  tagTaskEnvironment environment;
  environment.phpCommand = "/usr/bin/php";
  environment.webRoot = folder.root;
  environment.exeDir = folder.root + "/bin";
  environment.db = &db;
  auto board = std::make_shared<CTaskBoard>(environment);
  ThreadId scheduler = BeginMessageThread<CTaskThread>(board);
  const int port = FreeUdpPort();
  std::atomic<ThreadId> listener{0};
  StartServerSocketThread(port, scheduler, board, db, listener);
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::atomic<int> phaseIndex{0};
  std::atomic<bool> done{false};
  tagPhase phases[] = {{"answering", {}}, {"frozen", {}}, {"thawed", {}}};
  std::thread echo([&] {
    CUdpTestClient client(port, 120);
    const std::string request("1\x01 echo", 7);
    while (!done.load()) {
      const int index = phaseIndex.load();
      const Clock::time_point sent = Clock::now();
      if (client.Ask(request) != request) continue;
      phases[index].trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
  });
  std::thread commands([&] {
    CUdpTestClient client(port, 1);
    int n = 0;
    while (!done.load()) {
      client.Send(n++ % 2 == 0 ? "SYSLOG_3 12,1" : "DB_BACKUP 1");
      client.Receive();  // answers of earlier commands may come later
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  std::this_thread::sleep_for(std::chrono::seconds(5));
  server.Freeze();
  phaseIndex = 1;
  std::this_thread::sleep_for(std::chrono::seconds(frozenSeconds));
  server.Thaw();
  phaseIndex = 2;
  std::this_thread::sleep_for(std::chrono::seconds(5));
  done = true;
  echo.join();
  commands.join();
  for (tagPhase& phase : phases) Report(phase);

  StopServerSocketThread(listener);
  PostThreadMessage(scheduler, WM_TASK_COMMAND, CMD_THREAD_QUIT, 0);
  ThreadEndedEvent.WaitFor(scheduler);
  db.Close();
  return 0;
}
