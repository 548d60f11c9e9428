/*
 * Holds a fixed table that gives each event id an English text, a Chinese text and a short mirror
 * line. FormatEventMessage looks the id up, picks the text for the language that
 * SelectMessageLanguage derives from the environment, and fills its %n placeholders through
 * InsertStrings. An id the table lacks falls back to its hexadecimal number followed by the
 * insertion strings.
 */
#include "service/MessageTable.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct tagMessage {
  uint32_t id;
  const char* english;
  const char* chinese;
  // An empty mirror, as for EVMSG_GENERIC_INFORMATION, makes EventMirrorText return an empty
  // string.
  const char* mirror;
};

const tagMessage kMessages[] = {
    {EVMSG_INSTALLED, "\"%1\" was successfully installed.\r\n", "服务 \"%1\" 注册成功。\r\n", "服务注册成功"},
    {EVMSG_REMOVED, "\"%1\" was successfully uninstalled.\r\n", "服务 \"%1\" 卸载成功。\r\n", "服务卸载成功"},
    {EVMSG_STARTED, "\"%1\" started successfully.\r\n", "服务 \"%1\" 成功启动。\r\n", "服务启动成功"},
    {EVMSG_STOPPED, "\"%1\" stopped successfully.\r\n", "服务 \"%1\" 成功停止。\r\n", "服务已停止"},
    {EVMSG_PAUSED, "\"%1\" paused successfully.\r\n", "服务 \"%1\" 成功暂停。\r\n", "服务已暂停"},
    {EVMSG_CONTINUED, "\"%1\" continued successfully.\r\n", "服务 \"%1\" 继续运行。\r\n", "服务继续运行"},
    {EVMSG_SHUTDOWN, "\"%1\" was successfully shutdown.\r\n", "服务 \"%1\" 成功关闭。\r\n", "服务已关闭"},
    {EVMSG_GENERIC_INFORMATION, "%1.\r\n", "%1.\r\n", ""},
    {EVMSG_INTERVAL_CHANGED, "Beep Interval has been set to %1 milliseconds.\r\n", "Beep 间隔时间被设置为：%1 毫秒。\r\n",
     ""},
    {EVMSG_FAILED_CONNECT_SCM, "Failed to connect to the Service Control Manager, Error: %1.\r\n",
     "不能连接到服务控制器，错误：%1。\r\n", "不能连接服务管理器"},
    {EVMSG_FAILED_OPEN_SERVICE, "Failed to open the service, Error: %1.\r\n", "不能打开服务，错误：%1。\r\n",
     "不能打开服务"},
    {EVMSG_FAILED_DELETE_SERVICE, "Failed to delete the service, Error: %1.\r\n", "不能卸载服务，错误：%1。\r\n",
     "不能卸载服务"},
    {EVMSG_FAILED_START, "Failed to start the service, Error: %1.\r\n", "不能启动服务，错误：%1。\r\n", "不能启动服务"},
    {EVMSG_FAILED_STOP, "Failed to stop the service, Error: %1.\r\n", "不能停止服务，错误：%1。\r\n", "不能停止服务"},
    {EVMSG_FAILED_CONTINUE, "Failed to continue the service, Error: %1.\r\n", "不能继续服务，错误：%1。\r\n",
     "不能继续服务"},
    {EVMSG_FAILED_PAUSE, "Failed to pause the service, Error: %1.\r\n", "不能暂停服务，错误：%1。\r\n", "不能暂停服务"},
    {EVMSG_FAILED_WAIT_STATE,
     "Failed to wait for service to change to desired state, Desired State: %1, Error: %2.\r\n",
     "等待服务改变为期望的状态失败，期望的状态：%1，错误：%2。\r\n", "不能改变服务状态"},
    {EVMSG_FAILED_QUERY_STATUS, "Failed to query the status of the service, Error: %1.\r\n",
     "不能查询服务状态，错误：%1。\r\n", "不能查询服务状态"},
};

// Linear search over the table; the first entry with the id wins, and null means the id is absent.
const tagMessage* Find(uint32_t id) {
  for (const tagMessage& m : kMessages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace

int SelectMessageLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    // Only the first non-empty variable decides: LC_ALL="C" with LANG="zh_CN" gives English.
    // value[1] is read only when value[0] is 'z', so at worst it is the terminator.
    return (value[0] == 'z' && value[1] == 'h') ? kLanguageChinese : kLanguageEnglish;
  }
  return kLanguageEnglish;
}

std::string InsertStrings(const std::string& text, const std::vector<std::string>& inserts) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A placeholder is '%' and exactly one digit from 1 to 9. "%10" becomes the first string
    // followed by "0", while "%0" and a trailing "%" are copied unchanged.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      size_t index = static_cast<size_t>(text[i + 1] - '1');
      // A placeholder past the end of the list vanishes: "%2" with one insertion string yields
      // nothing in its place.
      if (index < inserts.size()) out += inserts[index];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string FormatEventMessage(uint32_t eventId, const std::vector<std::string>& strings, int language) {
  if (const tagMessage* m = Find(eventId)) {
    return InsertStrings(language == kLanguageChinese ? m->chinese : m->english, strings);
  }
  char number[16];
  // Unknown id 0x12 with {"a","b"} gives "0x00000012 a b\r\n". The 16-byte buffer holds "0x",
  // eight digits and the terminator.
  std::snprintf(number, sizeof number, "0x%08X", eventId);
  std::string text = number;
  for (const std::string& s : strings) text += " " + s;
  return text + "\r\n";
}

std::string EventMirrorText(uint32_t eventId) {
  const tagMessage* m = Find(eventId);
  return m != nullptr ? m->mirror : "";
}
