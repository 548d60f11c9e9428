/*
 * Lays out and drives several installations that share one database, all under a temporary
 * directory. The constructor gives each one its own name, root and control address. Each member
 * acts on its own service by running its executable with -SN:<name>. Scripts from AddScript append
 * lines to runFile_, which RunLines parses back for the test.
 */
#include "tests/support/InstallationGroup.h"

#include <algorithm>
#include <sstream>

#include "tests/support/TestInstallation.h"

tagProgramOutput CGroupMember::Run(std::vector<std::string> args) const {
  args.push_back("-SN:" + name);
  return RunProgramCapture(exe, args);
}

bool CGroupMember::InstallAndStart() const { return Run({"-install"}).status == 0 && Run({"-start"}).status == 0; }

bool CGroupMember::StartAndWaitForPort(int port) const {
  // Counts log messages exactly equal to the listen line before and after starting, so an earlier
  // listen on the same port does not count; the wait is given a limit of 60000.
  const std::string listening = "开始监听端口 " + std::to_string(port);
  auto count = [&] {
    auto log = Log();
    return std::count(log.begin(), log.end(), listening);
  };
  const auto before = count();
  if (Run({"-start"}).status != 0) return false;
  return CServiceSandbox::WaitUntil([&] { return count() > before; }, 60000);
}

std::vector<std::string> CGroupMember::Log() const { return ReadLogMessages(root + "/logs/" + name + ".log"); }

bool CGroupMember::LogHas(const std::string& message) const {
  auto log = Log();
  return std::find(log.begin(), log.end(), message) != log.end();
}

bool CGroupMember::LogHasStart(const std::string& prefix) const {
  auto log = Log();
  return std::any_of(log.begin(), log.end(), [&](const std::string& line) { return line.starts_with(prefix); });
}

CInstallationGroup::CInstallationGroup(const tagDbSettings& db, const std::vector<tagMemberSpec>& specs,
                                       const std::string& mysqlKeys)
    : runFile_(dir_.path() + "/runs.txt") {
  for (size_t i = 0; i < specs.size(); ++i) {
    CGroupMember member;
    member.name = specs[i].name;
    member.root = dir_.path() + "/" + member.name;
    member.address = "127.0.0." + std::to_string(i + 1);
    std::string ini = mysqlKeys + "[Control]\r\nBind=" + member.address + "\r\n";
    if (specs[i].clusterEnabled >= 0) {
      ini += "[Cluster]\r\nEnabled=" + std::to_string(specs[i].clusterEnabled) + "\r\n";
      if (specs[i].clusterEnabled == 1) ini += "Name=" + member.name + "\r\n";
    }
    member.exe = LayOutInstallation(member.root, db, ini);
    members.push_back(member);
  }
}

CInstallationGroup::~CInstallationGroup() {
  // Stops every member with -T:60000, whether or not it was started.
  for (const CGroupMember& member : members) member.Run({"-stop", "-T:60000"});
}

void CInstallationGroup::AddScript(const std::string& file, int seconds) {
  for (const CGroupMember& member : members) {
    // One write per line, appended under an exclusive lock: lines of
    // installations that run at the same moment never interleave.
    std::string script =
        "<?php\n"
        "parse_str($argv[1] ?? '', $query);\n"
        "function note($suffix) {\n"
        "  global $query;\n"
        "  $line = sprintf(\"%s %s %.3f%s\\n\", '" + member.name + "', $query['TASK_ID'] ?? '-', microtime(true), $suffix);\n"
        "  file_put_contents('" + runFile_ + "', $line, FILE_APPEND | LOCK_EX);\n"
        "}\n"
        "note('');\n";
    // The line holds the name, TASK_ID or "-", and the seconds with three decimals. The end line
    // adds " end" and is written only by scripts that sleep.
    if (seconds > 0) script += "sleep(" + std::to_string(seconds) + ");\nnote(' end');\n";
    script += "echo \"+OK\";\n";
    WriteFileText(member.root + "/webroot/task/" + file, script);
  }
}

std::vector<tagRunLine> CInstallationGroup::RunLines() const {
  std::vector<tagRunLine> lines;
  std::istringstream in(ReadFileText(runFile_));
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream fields(text);
    tagRunLine line;
    std::string end;
    // Lines without the three leading fields are skipped. end is true only when a fourth field
    // reads "end".
    if (!(fields >> line.installation >> line.taskId >> line.time)) continue;
    line.end = (fields >> end) && end == "end";
    lines.push_back(line);
  }
  return lines;
}

std::vector<tagRunLine> CInstallationGroup::RunLinesOf(const std::string& taskId, bool ends) const {
  std::vector<tagRunLine> lines = RunLines();
  // Keeps the lines of this task whose end flag equals `ends`: start lines by default, end lines
  // when true.
  std::erase_if(lines, [&](const tagRunLine& l) { return l.taskId != taskId || l.end != ends; });
  return lines;
}

CGroupMember& CInstallationGroup::Member(const std::string& name) {
  // `name` must belong to a member. The reference points into `members`.
  return *std::find_if(members.begin(), members.end(), [&](const CGroupMember& m) { return m.name == name; });
}
