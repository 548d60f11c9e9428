#include "bugreport/HttpFlieThread.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include <json/json.h>

#include "bugreport/BugReportMessages.h"
#include "bugreport/MachineDescription.h"
#include "bugreport/UploadEndpoint.h"
#include "bugreport/UploadHosts.h"
#include "log/ErrorText.h"
#include "log/ServiceLog.h"
#include "platform/FileSystem.h"
#include "util/StringUtil.h"
#include "util/TokenCipher.h"

namespace {

// What the member "code" of the server's answer says, read as the integer
// it is whatever its size: 1 confirms, 0 refuses, any other integer is
// neither. A number written with a fraction or an exponent counts when its
// value is whole (1.0 is 1). Nothing when "code" is missing or not an
// integer (a string, a boolean, null, 2.5).
enum class ReplyCode { Confirmed, Refused, OtherInteger };
std::optional<ReplyCode> ReadReplyCode(const Json::Value& answer) {
  if (!answer.isMember("code")) return std::nullopt;
  const Json::Value* code = &answer["code"];
  switch (code->type()) {
    case Json::intValue: {
      const Json::Int64 value = code->asInt64();
      return value == 1 ? ReplyCode::Confirmed : value == 0 ? ReplyCode::Refused : ReplyCode::OtherInteger;
    }
    case Json::uintValue:  // only for values above the largest signed 64-bit one
      return ReplyCode::OtherInteger;
    case Json::realValue: {
      // Integer texts beyond 64 bits are read as reals too.
      const double value = code->asDouble();
      if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
      return value == 1 ? ReplyCode::Confirmed : value == 0 ? ReplyCode::Refused : ReplyCode::OtherInteger;
    }
    default:
      return std::nullopt;
  }
}

constexpr size_t kPieceSize = 65536;
// An answer is a short JSON object; a longer one is not read to its end.
constexpr size_t kAnswerLimit = 1 << 20;
// A server that takes no connection within this time, or moves less than
// one byte a second for this long, ends the upload.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kStallSeconds = 60;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Closes a descriptor when it goes.
class CFileDescriptor {
 public:
  explicit CFileDescriptor(int fd) : fd_(fd) {}
  ~CFileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  CFileDescriptor(const CFileDescriptor&) = delete;
  CFileDescriptor& operator=(const CFileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The request body as libcurl pulls it: the head, the file up to the length
// it had when the upload began, the tail.
struct tagUploadBody {
  std::string head;
  std::string tail;
  int fd = -1;
  std::int64_t fileLength = 0;
  std::int64_t fileSent = 0;
  size_t headSent = 0;
  size_t tailSent = 0;
  const CUploadCancel* cancel = nullptr;
  std::string failure;  // why the body could not be produced
};

size_t CopyPart(const std::string& part, size_t& sent, char* buffer, size_t capacity) {
  const size_t count = std::min(capacity, part.size() - sent);
  std::memcpy(buffer, part.data() + sent, count);
  sent += count;
  return count;
}

size_t ReadBody(char* buffer, size_t size, size_t items, void* user) {
  auto& body = *static_cast<tagUploadBody*>(user);
  const size_t capacity = size * items;
  if (body.cancel->Cancelled()) return CURL_READFUNC_ABORT;
  if (body.headSent < body.head.size()) return CopyPart(body.head, body.headSent, buffer, capacity);
  if (body.fileSent < body.fileLength) {
    const size_t wanted =
        static_cast<size_t>(std::min<std::int64_t>({static_cast<std::int64_t>(capacity),
                                                    static_cast<std::int64_t>(kPieceSize),
                                                    body.fileLength - body.fileSent}));
    ssize_t got;
    do {
      got = pread(body.fd, buffer, wanted, body.fileSent);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      body.failure = GetErrorText(errno);
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      // The file became shorter than announced: the server would wait for
      // bytes that never come.
      body.failure = "the dump became shorter while it was sent";
      return CURL_READFUNC_ABORT;
    }
    body.fileSent += got;
    return static_cast<size_t>(got);
  }
  return CopyPart(body.tail, body.tailSent, buffer, capacity);
}

struct tagAnswer {
  std::string text;
  bool tooLong = false;
};

size_t WriteAnswer(char* data, size_t size, size_t items, void* user) {
  auto& answer = *static_cast<tagAnswer*>(user);
  const size_t count = size * items;
  if (answer.text.size() + count > kAnswerLimit) {
    answer.tooLong = true;
    return 0;  // ends the transfer
  }
  answer.text.append(data, count);
  return count;
}

int TransferProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const CUploadCancel*>(user)->Cancelled() ? 1 : 0;
}

// The answer's lines joined without their line ends.
std::string JoinLines(const std::string& text) {
  std::string joined;
  joined.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') joined.push_back(c);
  }
  return joined;
}

std::string EscapeFileName(const std::string& name) {
  std::string escaped;
  for (char c : name) {
    if (c == '"') {
      escaped += "%22";
    } else if (c == '\r') {
      escaped += "%0D";
    } else if (c == '\n') {
      escaped += "%0A";
    } else {
      escaped.push_back(c);
    }
  }
  return escaped;
}

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlMultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Runs the transfer of `easy` until it ends or `cancel` is triggered.
CURLcode Perform(CURL* easy, CUploadCancel& cancel, std::string& failure) {
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
    failure = "cannot prepare the transfer";
    return CURLE_FAILED_INIT;
  }
  cancel.Register(multi.get());
  CURLcode result = CURLE_OK;
  bool finished = false;
  for (;;) {
    if (cancel.Cancelled()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    CURLMcode status = curl_multi_perform(multi.get(), &running);
    if (status == CURLM_OK && running == 0) {
      finished = true;
      break;
    }
    if (status == CURLM_OK) status = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    if (status != CURLM_OK) {
      failure = curl_multi_strerror(status);
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  if (finished) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
  }
  cancel.Unregister(multi.get());
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

std::string UploadRequestHead(const std::string& boundary, const std::string& code, const std::string& filePath) {
  std::string head;
  head += "--" + boundary + "\r\n";
  head += "Content-Disposition: form-data; name=\"code\"\r\n";
  head += "\r\n";
  head += code + "\r\n";
  head += "--" + boundary + "\r\n";
  head += "Content-Disposition: form-data; name=\"ATTACHMENT\"; filename=\"" + EscapeFileName(filePath) + "\"\r\n";
  head += "Content-Type: multipart/form-data\r\n";
  head += "\r\n";
  return head;
}

std::string UploadRequestTail(const std::string& boundary) { return "\r\n--" + boundary + "\r\n"; }

std::string ApplicationName() {
  std::string name = GetModuleFileName();
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot != 0) name.erase(dot);
  return name;
}

CHttpFlieThread::CHttpFlieThread()
    : ServiceType(INET_SERVICE_HTTP),
      Boundary(std::string(40, '-') + "adf70as00sd0fsf"),
      Cancel(std::make_shared<CUploadCancel>()) {}

void CHttpFlieThread::OnThreadMessage(const ThreadMessage& message) {
  if (message.message == WM_UPLOAD_START) {
    Upload();
    if (QuitAfterUpload) PostThreadMessage(CurrentMessageThreadId(), WM_QUIT, 0, 0);
  } else if (message.message == WM_UPLOAD_QUIT) {
    PostThreadMessage(CurrentMessageThreadId(), WM_QUIT, 0, 0);
  }
}

int CHttpFlieThread::ExitInstance() {
  if (Owner != 0) PostThreadMessage(Owner, WM_UPLOAD_ENDED, CurrentMessageThreadId(), 0);
  return 0;
}

int CHttpFlieThread::Upload() {
  if (Cancel->Cancelled()) {  // stopped before it began
    Cancel->NoteInterrupted(FilePath);
    return 0;
  }
  // Only regular files: opening without blocking keeps a FIFO by that name
  // from holding the thread.
  CFileDescriptor file(open(FilePath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return 0;
  struct stat info {};
  if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return 0;

  std::string failure;
  try {
    tagUploadBody body;
    body.fd = file.get();
    body.fileLength = info.st_size;  // later growth is not sent
    body.cancel = Cancel.get();
    const std::string code = TokenCipher(MachineDescriptionJson(MachineArchitecture(), ReadOsPrettyName()), 1,
                                         kUploadKey, 0);
    body.head = UploadRequestHead(Boundary, code, FilePath);
    body.tail = UploadRequestTail(Boundary);
    const curl_off_t requestLength =
        static_cast<curl_off_t>(body.head.size()) + body.fileLength + static_cast<curl_off_t>(body.tail.size());

    InitCurlOnce();
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    auto addHeader = [&headers](const std::string& line) {
      curl_slist* list = curl_slist_append(headers.get(), line.c_str());
      if (list == nullptr) throw std::bad_alloc();
      headers.release();
      headers.reset(list);
    };
    if (!easy) throw std::bad_alloc();
    addHeader("Content-Type: multipart/form-data; boundary=" + Boundary);
    addHeader("Expect:");  // the body follows the header at once
    addHeader("Accept:");  // no accept types

    tagUploadEndpoint endpoint;
    endpoint.serviceType = ServiceType;
    endpoint.server = Server;
    endpoint.port = Port;
    endpoint.object = Object;
    const std::string url = UploadUrl(endpoint);
    // The names are looked up on a thread of ours, not on libcurl's.
    CUploadHosts hosts;
    if (!hosts.Resolve(url, *Cancel)) {
      // Stopped meanwhile: the dump is left for a later start, as for an
      // upload the stop cuts off.
      Cancel->NoteInterrupted(FilePath);
      return 0;
    }
    const std::string agent = ApplicationName();
    tagAnswer answer;
    char errorText[CURL_ERROR_SIZE] = {};

    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, requestLength);
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(handle, CURLOPT_READDATA, &body);
    curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kPieceSize));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteAnswer);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, TransferProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, Cancel.get());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    // Certificates are always checked; proxies come from the environment
    // (http_proxy, https_proxy, no_proxy), as libcurl reads them by default.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!CaFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, CaFile.c_str());
    hosts.Apply(handle);

    const CURLcode result = Perform(handle, *Cancel, failure);
    if (result == CURLE_ABORTED_BY_CALLBACK && failure.empty() && body.failure.empty() && Cancel->Cancelled()) {
      // Cut off by the stop of the service: neither the server nor the dump
      // failed, so nothing is logged and the dump is left for a later start.
      Cancel->NoteInterrupted(FilePath);
      return 0;
    }
    if (result == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) return 0;
      return ParseReply(JoinLines(answer.text));
    }
    if (failure.empty()) failure = body.failure;
    if (failure.empty() && answer.tooLong) failure = "the answer is longer than 1 MiB";
    if (failure.empty()) failure = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  const std::string reason(CutUtf8(failure, 259));
  WriteLog(1024, "CHttpFlieThread::Upload fail:%s", reason.c_str());
  return 0;
}

int CHttpFlieThread::ParseReply(const std::string& answer) {
  if (answer.empty()) return 0;
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(answer, root) || !root.isObject()) {
    WriteLog(1024, "Need json.");
    return 0;
  }
  const std::optional<ReplyCode> code = ReadReplyCode(root);
  if (code == ReplyCode::Confirmed) return 1;
  if (code == ReplyCode::OtherInteger) return 0;
  WriteLog(1024, "BugReport fail:%s", FilePath.c_str());
  return 0;
}
