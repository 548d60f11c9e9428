// The check of the script path of EXEC_HTTP_TASK against a small web root
// with a script, a text file, an upload, a directory named like a script and
// links leading in and out.

#include <sys/stat.h>
#include <unistd.h>

#include "control/ScriptPathCheck.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Builds the web root under the scratch folder. `task` holds a.php, an upper-case b.PHP, c.txt and
// a directory named dir.php. `upload` holds a PHP body in p.jpg. out.php lies outside the web
// root, and webroot_x is a sibling whose path starts with the web root's text. Links in `task`:
// out.php leads outside, p.php leads to the upload, in.php leads to a.php, and top leads to "/".
std::string MakeTree() {
  const std::string root = ScratchFolder();
  const std::string web = root + "/webroot";
  for (const char* dir : {"/webroot", "/webroot/task", "/webroot/upload", "/webroot/task/dir.php", "/webroot_x"}) {
    ::mkdir((root + dir).c_str(), 0700);
  }
  WriteScratchFile(web + "/task/a.php", "<?php echo '+OK';");
  WriteScratchFile(web + "/task/b.PHP", "<?php echo '+OK';");
  WriteScratchFile(web + "/task/c.txt", "text");
  WriteScratchFile(web + "/upload/p.jpg", "<?php echo 1;");
  WriteScratchFile(root + "/out.php", "<?php echo 1;");
  WriteScratchFile(root + "/webroot_x/s.php", "<?php echo 1;");
  ::symlink((root + "/out.php").c_str(), (web + "/task/out.php").c_str());
  ::symlink((web + "/upload/p.jpg").c_str(), (web + "/task/p.php").c_str());
  ::symlink((web + "/task/a.php").c_str(), (web + "/task/in.php").c_str());
  ::symlink("/", (web + "/task/top").c_str());
  return web;
}

// Case-insensitive suffix test. For "/task/b.PHP", the tail ".PHP" lowers to ".php", so it is
// true. Paths shorter than 4 bytes are false.
bool EndsInPhp(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".php";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // Static, so the tree is built once per process.
  static const std::string webRoot = MakeTree();
  const std::string_view path = InputText(data, size);
  if (CheckScriptPath(webRoot, path) != ScriptPathVerdict::Accepted) return 0;
  FuzzCheck(path.front() == '/', "an accepted path is rooted");
  FuzzCheck(path.find("..") == std::string_view::npos, "an accepted path has no parent step");
  FuzzCheck(EndsInPhp(path), "an accepted path names a PHP script");
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    FuzzCheck(byte >= 0x20 && byte != 0x7f && c != '"' && c != '\'', "an accepted path has no quote or control byte");
  }
  // Paths that name the links leading outside or to the upload, or pass through top, must never be
  // accepted. in.php, which stays inside, is not among them.
  FuzzCheck(path.find("out.php") == std::string_view::npos && path.find("p.php") == std::string_view::npos &&
                path.find("top") == std::string_view::npos,
            "no accepted path leads outside the web root or to an upload");
  return 0;
}
