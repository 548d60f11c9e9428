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

bool HasPhpSuffix(std::string_view path) {
  constexpr std::string_view kSuffix = ".php";
  if (path.size() < kSuffix.size()) return false;
  const std::string_view tail = path.substr(path.size() - kSuffix.size());
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    const char c = tail[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kSuffix[i]) return false;
  }
  return true;
}

}  // namespace

ScriptPathVerdict CheckScriptPath(const std::string& webRoot, std::string_view path) {
  for (char c : path) {
    if (IsForbiddenByte(c)) return ScriptPathVerdict::BadCharacter;
  }
  if (path.empty() || path.front() != '/') return ScriptPathVerdict::NotRooted;
  if (path.find("..") != std::string_view::npos) return ScriptPathVerdict::ParentStep;
  if (!HasPhpSuffix(path)) return ScriptPathVerdict::NotPhpScript;

  const std::string root = ResolvedPath(webRoot);
  const std::string script = ResolvedPath(webRoot + std::string(path));
  if (root.empty() || script.empty()) return ScriptPathVerdict::NoSuchFile;
  // A link below the root may point anywhere: the resolved file must still
  // be below the resolved root.
  const std::string prefix = root == "/" ? root : root + "/";
  if (script.compare(0, prefix.size(), prefix) != 0) return ScriptPathVerdict::NoSuchFile;
  struct stat info {};
  if (stat(script.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return ScriptPathVerdict::NoSuchFile;
  // A link named x.php below the root may lead to an upload of another kind.
  if (!HasPhpSuffix(script)) return ScriptPathVerdict::NotPhpScript;
  return ScriptPathVerdict::Accepted;
}
