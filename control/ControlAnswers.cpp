/*
 * Turns the UTF-8 answer texts into the GBK bytes sent to the web application.
 */
#include "control/ControlAnswers.h"

#include <algorithm>

#include "util/TextConvert.h"

std::string WireText(std::string_view utf8) {
  const bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return std::string(utf8);
  return ConvertCodePage(utf8, CP_UTF8, CP_GBK);
}

std::string TaskNotFoundAnswer(std::string_view receivedTaskId) {
  std::string answer = WireText(answers::kTaskNotFoundBefore);
  // The id is appended without conversion, so it goes back in the same bytes it arrived in.
  answer.append(receivedTaskId);
  answer += WireText(answers::kTaskNotFoundAfter);
  return answer;
}

std::string UpdateFailedAnswer(std::string_view command) {
  return WireText("更新数据库失败(" + std::string(command) + ")");
}
