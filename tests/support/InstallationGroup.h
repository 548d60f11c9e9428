#pragma once
// Several installations of the built service on one database, as on web
// servers that share it: each with a root folder, a service name and a
// control-port address of its own (127.0.0.1, 127.0.0.2, ... on the one port
// the database names), installed in the caller's private service manager.
// Every installation's web root gets the same task scripts, each of which
// appends "<installation name> <task id> <time>" to one file shared by the
// group, so a test sees which installation ran what and when.

#include <string>
#include <vector>

#include "db/DbSettings.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestSupport.h"

struct tagMemberSpec {
  std::string name;         // the service name; with the cluster mode on also [Cluster] Name=
  int clusterEnabled = -1;  // -1: no [Cluster] section; 0 or 1: its Enabled=
};

class CGroupMember {
 public:
  std::string name;
  std::string root;
  std::string exe;
  std::string address;  // the control port's address

  // Runs the executable with `args` acting on this installation's service.
  tagProgramOutput Run(std::vector<std::string> args) const;
  // Installs the service under its name and starts it.
  bool InstallAndStart() const;
  // Starts the installed service and waits until its control port `port`
  // listens (a later listen line than the ones already in the log).
  bool StartAndWaitForPort(int port) const;
  // The service log's messages (logs/<name>.log).
  std::vector<std::string> Log() const;
  bool LogHas(const std::string& message) const;
  bool LogHasStart(const std::string& prefix) const;
};

// One line of the shared run file. A long script writes a second line with
// "end" after its work, so a test can tell whether two runs overlapped.
struct tagRunLine {
  std::string installation;
  std::string taskId;
  double time = 0;  // seconds since the epoch
  bool end = false;
};

class CInstallationGroup {
 public:
  // Lays out one installation per description on the database `db`; `mysqlKeys`
  // are more [MySQL] keys (CR LF lines), for example time-outs.
  CInstallationGroup(const tagDbSettings& db, const std::vector<tagMemberSpec>& specs,
                     const std::string& mysqlKeys = "");
  ~CInstallationGroup();  // stops the services that still run
  CInstallationGroup(const CInstallationGroup&) = delete;
  CInstallationGroup& operator=(const CInstallationGroup&) = delete;

  // Writes webroot/task/<file> in every installation: it appends its line,
  // then, when `seconds` > 0, sleeps that long and appends its end line; it
  // prints "+OK".
  void AddScript(const std::string& file, int seconds = 0);
  std::vector<tagRunLine> RunLines() const;
  // The lines of one task, in the order written.
  std::vector<tagRunLine> RunLinesOf(const std::string& taskId, bool ends = false) const;

  CGroupMember& Member(const std::string& name);
  // The file the scripts write their lines into.
  const std::string& RunFile() const { return runFile_; }
  std::vector<CGroupMember> members;

 private:
  TempDir dir_;
  std::string runFile_;
};
