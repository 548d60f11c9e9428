// The FILE_SORT_UPD set-list reader. A list that is read is rebuilt as SQL;
// reading the rebuilt list again gives the same assignments.

#include "control/SetList.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string BackslashEscape(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\' || c == '\'') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

bool Same(const std::vector<tagSetAssignment>& a, const std::vector<tagSetAssignment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].column != b[i].column || a[i].kind != b[i].kind || a[i].value != b[i].value) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::vector<tagSetAssignment> assignments;
  if (!ParseSetList(InputText(data, size), assignments)) return 0;
  FuzzCheck(!assignments.empty(), "a list that is read has an assignment");
  const std::string rebuilt = BuildSetList(assignments, BackslashEscape);
  std::vector<tagSetAssignment> again;
  FuzzCheck(ParseSetList(rebuilt, again), "a rebuilt list is read");
  FuzzCheck(Same(assignments, again), "a rebuilt list reads as the same assignments");
  return 0;
}
