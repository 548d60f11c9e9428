// Three installed services in cluster mode on one private MariaDB server,
// under a nemesis that breaks what it can while daily and interval tasks run:
// kill -9 and restart, stop and start, database restart, crash (SIGSEGV, with
// its dump), freeze of the server, and the third installation's database
// path (through a relay) cut, paused, cut at its next start write, or cut
// just after its start write reached the server, and the database away for
// longer than a daily task's check window.
//
// Every task script appends "<installation> <task> <time>" when it begins and
// the same with " end" when it ends to one shared file. The program writes,
// into the output folder:
//   runs.txt    those lines
//   due.txt     "<task> <due time as seconds since the epoch>" per daily task due while the nemesis ran
//   faults.txt  "<time> <kind> <target>" per fault
// and leaves the checking to scripts/chaos_check.py.
//
//   cluster_chaos <output folder> <minutes>
//
// Needs VR_MARIADB_SCRIPT, VR_MARIADB_TEMPLATE and VR_BINARY_DIR (set by
// scripts/chaos.sh), and runs as root like the service tests.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DbRelay.h"
#include "tests/support/InstallationGroup.h"
#include "tests/support/PrivateServer.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestDatabase.h"
#include "tests/support/TestInstallation.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

std::string TimeText(std::time_t t) {
  char text[32];
  std::tm parts{};
  localtime_r(&t, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return text;
}

class CChaos {
 public:
  CChaos(std::string out, int minutes) : out_(std::move(out)), minutes_(minutes), random_(std::random_device{}()) {}

  int Run() {
    CServiceSandbox sandbox;
    CPrivateServer server;
    CTestDatabase database(server.Settings(), "gbk", "chaos");
    database.Exec("set global general_log=0");
    const int port = FreeUdpPort();
    database.Exec("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values ('TASK_PORT','" + std::to_string(port) + "');\n"
                  "insert into EXT_USER (USER_ID,PASSWORD,USE_FLAG) values ('VovodeRoza','secret','1')");
    CDbRelay relay(server.Port());
    CInstallationGroup group(database.Settings(), {{"web-1", 1}, {"web-2", 1}, {"web-3", 1}},
                             "ConnectTimeout=5\r\nReadTimeout=10\r\nWriteTimeout=10\r\n");
    // The third installation reaches the database through the relay.
    {
      tagDbSettings through = database.Settings();
      through.host = "127.0.0.1";
      through.port = relay.Port();
      const CGroupMember& third = group.members[2];
      std::string ini = ReadFileText(third.root + "/bin/Service.ini");
      const std::string direct = "PORT=" + std::to_string(database.Settings().port);
      ini.replace(ini.find(direct), direct.size(), "PORT=" + std::to_string(relay.Port()));
      WriteFileText(third.root + "/bin/Service.ini", ini);
    }
    group.AddScript("daily.php", 3);
    group.AddScript("minute.php", 5);

    // Daily tasks due every 20 s from two minutes after the start until the
    // nemesis ends; interval tasks every minute.
    const std::time_t begin = std::time(nullptr);
    const std::time_t nemesisEnd = begin + 60 * minutes_ + 120;
    std::ofstream due(out_ + "/due.txt");
    int daily = 0;
    for (std::time_t at = begin + 120; at < nemesisEnd - 20; at += 20) {
      char id[16];
      std::snprintf(id, sizeof id, "d%03d", ++daily);
      database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,EXEC_MSG,"
                    "SCRIPT,TASK_NAME,USE_FLAG) values ('" + std::string(id) + "','1',1,'" + TimeText(at).substr(11) +
                    "','" + TimeText(at - 86400) + "','1','','/task/daily.php','" + id + "','1')");
      due << id << ' ' << at << '\n';
    }
    due.close();
    for (const char* id : {"m1", "m2", "m3"}) {
      database.Exec("insert into TESSEL_TASK (TASK_ID,TASK_TYPE,TASK_INTERVAL,EXEC_TIME,LAST_EXEC,EXEC_FLAG,EXEC_MSG,"
                    "SCRIPT,TASK_NAME,USE_FLAG) values ('" + std::string(id) + "','0',1,NULL,'" +
                    TimeText(begin - 86400) + "','1','','/task/minute.php','" + id + "','1')");
    }
    for (const CGroupMember& member : group.members) {
      if (!member.InstallAndStart()) {
        std::fprintf(stderr, "%s did not start\n", member.name.c_str());
        return 1;
      }
    }
    std::printf("chaos: %d daily tasks, 3 interval tasks, nemesis until %s\n", daily, TimeText(nemesisEnd).c_str());
    std::fflush(stdout);

    std::ofstream faults(out_ + "/faults.txt");
    auto note = [&](const std::string& kind, const std::string& target) {
      faults << TimeText(std::time(nullptr)) << ' ' << kind << ' ' << target << std::endl;
      std::printf("%s %s %s\n", TimeText(std::time(nullptr)).c_str(), kind.c_str(), target.c_str());
      std::fflush(stdout);
    };
    auto pause = [&](int low, int high) {
      std::this_thread::sleep_for(std::chrono::seconds(std::uniform_int_distribution<int>(low, high)(random_)));
    };
    auto restart = [&](CGroupMember& member) {
      if (sandbox.Status(member.name).currentState != SERVICE_RUNNING) member.Run({"-start"});
    };
    std::this_thread::sleep_for(100s);  // the first due moments come calmly
    // The kinds are dealt from a shuffled deck, so that every kind comes in
    // every round (the start-write faults twice).
    std::vector<int> deck;
    while (std::time(nullptr) < nemesisEnd) {
      if (deck.empty()) {
        deck = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        std::shuffle(deck.begin(), deck.end(), random_);
      }
      const int kind = deck.back();
      deck.pop_back();
      CGroupMember& member = group.members[std::uniform_int_distribution<size_t>(0, 2)(random_)];
      switch (kind) {
        case 0: {
          const int pid = static_cast<int>(sandbox.Status(member.name).processId);
          if (pid > 0) ::kill(pid, SIGKILL);
          note("kill-9", member.name);
          sandbox.WaitForState(member.name, SERVICE_STOPPED, 30000);
          pause(2, 15);
          restart(member);
          break;
        }
        case 1:
          note("stop-start", member.name);
          member.Run({"-stop", "-T:60000"});
          pause(2, 15);
          restart(member);
          break;
        case 2:
          note("database-restart", "server");
          server.Stop();
          pause(2, 10);
          server.Start();
          break;
        case 3: {
          const int pid = static_cast<int>(sandbox.Status(member.name).processId);
          if (pid > 0) ::kill(pid, SIGSEGV);
          note("crash", member.name);
          sandbox.WaitForState(member.name, SERVICE_STOPPED, 30000);
          pause(2, 10);
          restart(member);
          break;
        }
        case 4:
          note("freeze", "server");
          server.Freeze();
          pause(3, 15);
          server.Thaw();
          break;
        case 5:
          note("path-cut", "web-3");
          relay.Cut();
          pause(3, 40);
          relay.Restore();
          break;
        case 6:
          note("path-pause", "web-3");
          relay.Pause();
          pause(3, 15);
          relay.Resume();
          break;
        case 7:
        case 8: {
          const bool afterSending = std::uniform_int_distribution<int>(0, 1)(random_) == 1;
          note(afterSending ? "cut-after-start-write" : "cut-at-start-write", "web-3");
          relay.ArmAt("update TESSEL_TASK set EXEC_FLAG='0'",
                      afterSending ? CDbRelay::Fault::CutAfterSending : CDbRelay::Fault::Cut);
          // Until it fires (the next run of web-3), then down a while.
          for (int i = 0; i < 60 && relay.Fired() == fired_; ++i) std::this_thread::sleep_for(1s);
          relay.Disarm();
          fired_ = relay.Fired();
          pause(5, 25);
          relay.Restore();
          break;
        }
        case 9:
          note("database-away-40s", "server");
          server.Stop();
          std::this_thread::sleep_for(40s);
          server.Start();
          break;
        default:
          note("calm", "-");
          pause(10, 30);
          break;
      }
      pause(5, 20);
    }
    // Everything healed; the retries of the last due moments get their time.
    relay.Restore();
    for (CGroupMember& member : group.members) restart(member);
    note("healed", "-");
    std::this_thread::sleep_for(150s);
    for (const CGroupMember& member : group.members) member.Run({"-stop", "-T:60000"});
    std::filesystem::copy_file(group.RunFile(), out_ + "/runs.txt", std::filesystem::copy_options::overwrite_existing);
    for (const CGroupMember& member : group.members) {
      std::filesystem::copy_file(member.root + "/logs/" + member.name + ".log", out_ + "/" + member.name + ".log",
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return 0;
  }

 private:
  const std::string out_;
  const int minutes_;
  std::mt19937 random_;
  int fired_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cluster_chaos <output folder> <minutes>\n");
    return 2;
  }
  return CChaos(argv[1], std::atoi(argv[2])).Run();
}
