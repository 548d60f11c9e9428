#include "control/ScriptPathCheck.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace {

bool IsForbiddenByte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F || c == '"' || c == '\'';
}

// The canonical absolute path of an existing `path`, or empty.
std::string ResolvedPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

}  // namespace

ScriptPathVerdict CheckScriptPath(const std::string& webRoot, std::string_view path) {
  for (char c : path) {
    if (IsForbiddenByte(c)) return ScriptPathVerdict::BadCharacter;
  }
  if (path.empty() || path.front() != '/') return ScriptPathVerdict::NotRooted;
  if (path.find("..") != std::string_view::npos) return ScriptPathVerdict::ParentStep;

  const std::string root = ResolvedPath(webRoot);
  const std::string script = ResolvedPath(webRoot + std::string(path));
  if (root.empty() || script.empty()) return ScriptPathVerdict::NoSuchFile;
  // A link below the root may point anywhere: the resolved file must still
  // be below the resolved root.
  const std::string prefix = root == "/" ? root : root + "/";
  if (script.compare(0, prefix.size(), prefix) != 0) return ScriptPathVerdict::NoSuchFile;
  struct stat info {};
  if (stat(script.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ScriptPathVerdict::NoSuchFile;
  return ScriptPathVerdict::Accepted;
}
