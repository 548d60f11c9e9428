#pragma once
// A MariaDB server of the test's own, started from the template data
// directory that the test command prepared (VR_MARIADB_TEMPLATE) with the
// private-server script (VR_MARIADB_SCRIPT), for tests that stop, restart or
// freeze the database under the service. Stopped and removed with the object.

#include <string>

#include "db/DbSettings.h"
#include "tests/support/TestSupport.h"

class CPrivateServer {
 public:
  CPrivateServer();  // starts the server; fails the test when it cannot
  ~CPrivateServer();
  CPrivateServer(const CPrivateServer&) = delete;
  CPrivateServer& operator=(const CPrivateServer&) = delete;

  // The test account on this server, no database chosen.
  tagDbSettings Settings() const;
  unsigned Port() const { return port_; }

  void Stop();
  void Start();   // again, on the same port
  void Freeze();  // SIGSTOP: the server keeps its connections and answers nothing
  void Thaw();    // SIGCONT, when frozen

 private:
  std::string Script(const std::string& args);
  int Pid();

  TempDir dir_;
  std::string serverDir_;
  unsigned port_ = 0;
  bool frozen_ = false;
};
