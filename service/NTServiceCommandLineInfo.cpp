/*
 * Turns one command-line argument into what it asks for. A whole word picks an action or sets the
 * silent or auto flag, and a known prefix followed by a value sets the matching option.
 */
#include "service/NTServiceCommandLineInfo.h"

#include <climits>

#include "util/StringUtil.h"

namespace {

std::string Upper(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

void CNTServiceCommandLineInfo::ParseParam(const std::string& param, bool isFlag, bool /*isLast*/) {
  if (!isFlag) return;
  struct Word {
    const char* word;
    int32_t action;  // -1: not an action
  };
  static const Word kWords[] = {
      {"install", ActionInstall}, {"silent", -1},          {"start", ActionStart},     {"pause", ActionPause},
      {"continue", ActionContinue}, {"stop", ActionStop},  {"auto", -1},               {"remove", ActionUninstall},
      {"uninstall", ActionUninstall}, {"debug", ActionDebug}, {"app", ActionDebug},    {"application", ActionDebug},
      {"console", ActionDebug},   {"help", ActionHelp},    {"?", ActionHelp},
  };
  for (const Word& w : kWords) {
    if (!EqualsNoCase(param, w.word)) continue;
    // A later action word replaces an earlier one. The two entries without an action are told
    // apart by their word.
    if (w.action >= 0) {
      action = w.action;
    } else if (EqualsNoCase(param, "silent")) {
      silent = true;
    } else {
      autoStart = true;
    }
    return;
  }

  std::string upper = Upper(param);
  auto prefixed = [&](const char* prefix) {
    std::string p = prefix;
    // A prefix counts only with a value after it, so "T:" alone changes nothing. The value is cut
    // from the original text, keeping its case.
    return param.size() > p.size() && upper.compare(0, p.size(), p) == 0;
  };
  if (prefixed("T:")) {
    long long value = LeadingInteger(param.substr(2));
    // The leading integer is clamped to the int32 range; "-t:120000" gives 120000.
    timeout = value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int32_t>(value);
  } else if (prefixed("SCL:")) {
    commandLineOption = param.substr(4);
  } else if (prefixed("SD:")) {
    descriptionOption = param.substr(3);
  } else if (prefixed("SN:")) {
    nameOption = param.substr(3);
  } else if (prefixed("SDN:")) {
    displayNameOption = param.substr(4);
  } else if (prefixed("P:")) {
    passwordOption = param.substr(2);
  } else if (prefixed("U:")) {
    userOption = param.substr(2);
  }
}
