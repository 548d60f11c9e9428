#pragma once
// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, running the service's executable as a child process.

#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFileText(const std::string& path);  // empty when missing
void WriteFileText(const std::string& path, const std::string& text);
void MakeDirs(const std::string& path);
bool FileExists(const std::string& path);

// Lines of a log file with the time stamp ("YYYY-MM-DD HH:MM:SS ") and the
// line end (CR LF) removed. A line without a time stamp is kept whole.
std::vector<std::string> ReadLogMessages(const std::string& path);

// The value of an environment variable the test command sets; fails the
// current test (and returns empty) when it is missing.
std::string RequiredEnv(const char* name);

// A UDP port on 127.0.0.1 that nothing is bound to right now.
int FreeUdpPort();

// Runs `program` with `args`, its output discarded, and returns its exit
// status (128 + signal for a signalled child, -1 when it could not start).
int RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {});
