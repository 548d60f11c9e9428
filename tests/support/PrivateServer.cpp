#include "tests/support/PrivateServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

CPrivateServer::CPrivateServer() : serverDir_(dir_.path() + "/server") {
  std::filesystem::copy(RequiredEnv("VR_MARIADB_TEMPLATE"), serverDir_, std::filesystem::copy_options::recursive);
  std::string port = Script("start '" + serverDir_ + "'");
  EXPECT_FALSE(port.empty());
  if (!port.empty()) port_ = static_cast<unsigned>(std::stoul(port));
}

CPrivateServer::~CPrivateServer() {
  Thaw();
  Stop();
}

tagDbSettings CPrivateServer::Settings() const {
  tagDbSettings settings;
  settings.host = "127.0.0.1";
  settings.port = port_;
  settings.user = "vrtest";
  settings.password = "vrtest";
  return settings;
}

void CPrivateServer::Stop() { Script("stop '" + serverDir_ + "'"); }

void CPrivateServer::Start() {
  EXPECT_EQ(Script("start '" + serverDir_ + "' " + std::to_string(port_)), std::to_string(port_));
}

namespace {

// True when every thread of `pid` is stopped ("T" in its stat line).
bool AllThreadsStopped(int pid) {
  std::error_code error;
  std::filesystem::directory_iterator threads("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return false;
  for (const auto& thread : threads) {
    std::string stat = ReadFileText(thread.path().string() + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;  // ended meanwhile
    if (stat[close + 2] != 'T' && stat[close + 2] != 't') return false;
  }
  return true;
}

}  // namespace

void CPrivateServer::Freeze() {
  int pid = Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  frozen_ = true;
  // The signal stops the server's threads one by one as each is scheduled;
  // on a loaded machine one of them may still answer a moment after kill()
  // returned. The freeze is done when every thread is stopped.
  for (int i = 0; i < 6000 && !AllThreadsStopped(pid); ++i) usleep(10000);
  EXPECT_TRUE(AllThreadsStopped(pid));
}

void CPrivateServer::Thaw() {
  if (!frozen_) return;
  int pid = Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  frozen_ = false;
}

int CPrivateServer::Pid() {
  std::string text = ReadFileText(serverDir_ + "/server.pid");
  return text.empty() ? 0 : std::atoi(text.c_str());
}

// Runs the private-server script and returns its standard output, trimmed.
std::string CPrivateServer::Script(const std::string& args) {
  std::string command = "bash '" + RequiredEnv("VR_MARIADB_SCRIPT") + "' " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::string();
  std::string out;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
