/*
 * Builds, installs and removes a systemd unit for a service. BootStartUnitName escapes a service
 * name into a unit name. RenderBootStartUnit turns a tagBootStartUnit into unit text, passing
 * values through Quote, CommandLine and OneLine so each stays on one line with specifiers escaped.
 * InstallBootStartUnit writes that text into the unit directory, links it from
 * multi-user.target.wants and asks a running systemd to reload. RemoveBootStartUnit deletes both
 * entries and reloads too.
 */
#include "platform/BootStartUnit.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/SystemDirectory.h"

// posix_spawnp receives this, so systemctl inherits this process's environment.
extern char** environ;

namespace {

// A word of a unit file, quoted: backslash and double quote escaped, "%"
// doubled (specifiers) and, in command lines, "$" doubled (variables).
std::string Quote(const std::string& word, bool command) {
  std::string out = "\"";
  for (char c : word) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$' && command) {
      out += "$$";
    } else if (c == '\n') {
      // A newline becomes the escape sequence, so the quoted word stays on one line of the unit
      // file.
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string CommandLine(const std::vector<std::string>& words) {
  std::string line;
  // Every word is quoted, even plain ones. Example: {"/bin/x", "a b"} gives "/bin/x" "a b", each
  // word inside double quotes.
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + Quote(w, true);
  return line;
}

// For values written unquoted: CR and LF become blanks and "%" is doubled. "$" is left alone
// because these are not command lines. Example: "50%\nok" gives "50%% ok".
std::string OneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::string out;
  for (char c : text) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

void ReloadSystemd() {
  // Without systemd there is nothing to reload; a failed spawn is ignored as well.
  if (!SystemdRunning()) return;
  const char* argv[] = {"systemctl", "daemon-reload", nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "systemctl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return;
  int status = 0;
  // The wait is repeated after a signal so the child is reaped; its exit status is not looked at.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string UnitDirectoryPath() {
  const char* dir = std::getenv(kUnitDirEnv);
  // An empty variable counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : kDefaultUnitDir;
}

bool SystemdRunning() {
  struct stat st;
  // lstat does not follow a link, so only a real directory at this path counts.
  return ::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool BootStartUnitsWanted() {
  const char* dir = std::getenv(kUnitDirEnv);
  // An explicit unit directory always wants units, even where systemd does not run.
  if (dir != nullptr && *dir != '\0') return true;
  return SystemdRunning() && !SystemDirectoryOverridden();
}

std::string BootStartUnitName(const std::string& serviceName) {
  std::string name;
  for (unsigned char c : serviceName) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                 c == '_' || c == '-' || (c == '.' && !name.empty());
    if (plain) {
      name += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      name += hex;
    }
  }
  return name + ".service";
}

std::string RenderBootStartUnit(const tagBootStartUnit& unit) {
  auto under = [&](const char* top) {
    std::string prefix = std::string(top) + "/";
    // The trailing slash stops "/homework" from counting as under "/home", while "/home" itself
    // still matches.
    return unit.installationRoot == top || unit.installationRoot.compare(0, prefix.size(), prefix) == 0;
  };
  const bool inHome = under("/home") || under("/root") || under("/run/user");
  const bool inTmp = under("/tmp") || under("/var/tmp");

  std::string text = "# Written by the service manager when the service was installed; removed with it.\n";
  text += "[Unit]\nDescription=" + OneLine(unit.description) + "\n";
  if (!unit.documentation.empty()) text += "Documentation=" + OneLine(unit.documentation) + "\n";
  // The entries of `after` are appended as given, with no quoting or escaping.
  text += "After=network-online.target mariadb.service mysql.service";
  for (const std::string& a : unit.after) text += " " + a;
  text += "\nWants=network-online.target\n";
  // Restarts are never given up: a database that is away is waited for.
  text += "StartLimitIntervalSec=0\n";
  text += "\n[Service]\nType=forking\n";
  // Name and value are quoted together as one word; with `command` false, "$" is not doubled.
  for (const auto& [name, value] : unit.environment) text += "Environment=" + Quote(name + "=" + value, false) + "\n";
  text += "ExecStart=" + CommandLine(unit.execStart) + "\n";
  text += "ExecStop=" + CommandLine(unit.execStop) + "\n";
  text += "PIDFile=" + OneLine(unit.pidFile) + "\n";
  text += "TimeoutStartSec=150\nTimeoutStopSec=150\n";
  text += "Restart=on-failure\nRestartSec=30s\n";
  text += "KillMode=process\nDelegate=yes\n";
  if (!unit.user.empty()) {
    text += "User=" + OneLine(unit.user) + "\n";
    if (!unit.group.empty()) text += "Group=" + OneLine(unit.group) + "\n";
  }
  text += "UMask=0027\n";
  text += "NoNewPrivileges=yes\n";
  text += "ProtectSystem=strict\n";
  text += inHome ? "ProtectHome=read-only\n" : "ProtectHome=yes\n";
  if (!inTmp) text += "PrivateTmp=yes\n";
  // The "-" inside the quotes is what lets systemd skip a path that does not exist.
  for (const std::string& path : unit.readWritePaths) text += "ReadWritePaths=" + Quote("-" + path, false) + "\n";
  text += "PrivateDevices=yes\nPrivateMounts=yes\n";
  text += "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n";
  text += "ProtectClock=yes\nProtectHostname=yes\nProtectProc=invisible\n";
  text += "RestrictNamespaces=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\n";
  text += "LockPersonality=yes\n";
  // Root keeps what its task scripts may need on files of other owners; an
  // account of its own needs no capability at all.
  text += unit.user.empty() ? "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_KILL\n"
                            : "CapabilityBoundingSet=\n";
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  text += "SystemCallArchitectures=native\nSystemCallFilter=@system-service ptrace\n";
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

int InstallBootStartUnit(const tagBootStartUnit& unit) {
  std::string dir = UnitDirectoryPath();
  // Only the last level is created; an existing directory is accepted.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  std::string path = dir + "/" + unit.unitName;
  if (int err = ReplaceFileContent(path, RenderBootStartUnit(unit))) return err;
  ::chmod(path.c_str(), 0644);
  if (unit.enable) {
    std::string wants = dir + "/multi-user.target.wants";
    if (::mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    std::string link = wants + "/" + unit.unitName;
    ::unlink(link.c_str());
    if (::symlink(path.c_str(), link.c_str()) != 0) return errno;
  }
  // Reached only when every step succeeded; an early error return skips the reload.
  ReloadSystemd();
  return 0;
}

int RemoveBootStartUnit(const std::string& unitName) {
  std::string dir = UnitDirectoryPath();
  int err = 0;
  // ENOENT is no failure. The first other error is kept, and both removals and the reload still
  // run.
  if (::unlink((dir + "/multi-user.target.wants/" + unitName).c_str()) != 0 && errno != ENOENT) err = errno;
  if (::unlink((dir + "/" + unitName).c_str()) != 0 && errno != ENOENT && err == 0) err = errno;
  ReloadSystemd();
  return err;
}
