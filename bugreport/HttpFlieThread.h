#pragma once
// CHttpFlieThread: uploads one crash dump to the bug-report endpoint as an
// HTTP POST with a multipart/form-data body, reads the server's JSON answer,
// logs failures, and ends.
//
// The body, byte for byte (every line ends in CR LF, b is Boundary):
//   "--" b
//   Content-Disposition: form-data; name="code"
//   (empty line)
//   the token of the machine description (see below)
//   "--" b
//   Content-Disposition: form-data; name="ATTACHMENT"; filename="<FilePath>"
//   Content-Type: multipart/form-data
//   (empty line)
// then the dump's bytes, exactly as many as it had when the upload began,
// then CR LF "--" b CR LF. The request announces exactly that length.
// The token is TokenCipher (upload key, no expiry) of the JSON object with
// "bit" (the machine's architecture) and "os" (the system's name).
//
// The dump is streamed in pieces of at most 64 KiB and never held whole. The
// transfer ends at once when the shared cancellation (Cancel) is triggered;
// such an upload logs nothing and names its dump in Cancel (NoteInterrupted),
// as does one whose start or host lookup the cancellation cut short.
//
// Life: created suspended by the bug-report thread, which fills the members,
// resumes it and posts WM_UPLOAD_START. With QuitAfterUpload the thread ends
// after that one upload and tells its Owner (WM_UPLOAD_ENDED).

#include <cstdint>
#include <memory>
#include <string>

#include "bugreport/UploadCancel.h"
#include "platform/MessageThread.h"

// The key the machine description is sealed with; the server holds the same.
inline constexpr const char* kUploadKey = "3c9e41f0a7b25d86e1f04c93b7a2d518";

// Content of the part headers of the body; the file name has ", CR and LF
// written as %22, %0D and %0A so that no name can end the header early.
std::string UploadRequestHead(const std::string& boundary, const std::string& code, const std::string& filePath);
std::string UploadRequestTail(const std::string& boundary);

// The application's name: the executable's file name without its extension.
std::string ApplicationName();

class CHttpFlieThread : public CMessageThread {
 public:
  CHttpFlieThread();

  // Sends FilePath. 1 when the server confirmed the upload, 0 otherwise: the
  // file cannot be opened, is not a regular file or is empty (nothing is
  // sent, nothing logged), the status is not 200 (not logged), or the
  // transfer failed ("CHttpFlieThread::Upload fail:%s" with the reason) or
  // the answer says no (ParseReply), or the transfer was cut off by Cancel
  // (not logged; FilePath is noted in Cancel).
  int Upload();
  // Judges the server's answer (its lines joined without line ends): empty
  // 0; not a JSON object "Need json." and 0; "code" the integer 1 gives 1,
  // 0 logs "BugReport fail:<FilePath>", any other integer (of any size, a
  // whole number such as 2.0 included) 0 silently; "code" missing or not an
  // integer (a string, a boolean, null, 2.5) logs "BugReport fail:<FilePath>"
  // and gives 0.
  int ParseReply(const std::string& answer);

  std::uint32_t ServiceType;  // INET_SERVICE_HTTP or INET_SERVICE_HTTPS
  std::string Server;
  std::uint16_t Port = 80;
  std::string Object;  // path and query
  std::string FilePath;
  std::string Boundary;
  ThreadId Owner = 0;  // the bug-report thread; told when this thread ends
  bool QuitAfterUpload = false;
  // Certificates to trust for https; empty for the system's store.
  std::string CaFile;
  // Shared by the uploads of one bug-report thread; never null.
  std::shared_ptr<CUploadCancel> Cancel;

 protected:
  void OnThreadMessage(const ThreadMessage& message) override;
  int ExitInstance() override;
};
