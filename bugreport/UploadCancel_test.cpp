// One upload and the cancellation of a stop, against a real HTTP server on
// loopback: a transfer cut off by the stop is silent and names its dump for
// a later start; a transfer that fails by itself is logged as a failure and
// names nothing.
#include <gtest/gtest.h>

#include <future>

#include "bugreport/BugReportTestSupport.h"
#include "bugreport/HttpFlieThread.h"
#include "bugreport/UploadEndpoint.h"
#include "tests/support/RecordingHttpServer.h"
#include "tests/support/TestLogFolder.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(60);
const std::string kFailPrefix = "CHttpFlieThread::Upload fail:";

enum class Hold {
  kNone,          // the server answers at once
  kAnswer,        // the server reads no body and never answers
  kBody,          // the server stops reading in the middle of the body
};
enum class When { kNever, kBefore, kWhileHeld };

}  // namespace

TEST(UploadCancel, OnlyACutByTheStopIsSilentAndNamesItsDump) {
  CDirectLoopback direct;
  CTestLogFolder folder;
  const std::string dumpFolder = folder.root + "/bin/dmp";
  MakeDirs(dumpFolder);

  struct tagCase {
    const char* name;
    Hold hold;
    When cancel;
    int status;            // the answer's status; 0: nothing listens
    bool failureLogged;    // "CHttpFlieThread::Upload fail:..."
    bool interrupted;      // the dump is named for a later start
  };
  const tagCase cases[] = {
      {"cut while waiting for the answer", Hold::kAnswer, When::kWhileHeld, 200, false, true},
      {"cut in the middle of the body", Hold::kBody, When::kWhileHeld, 200, false, true},
      {"stopped before it began", Hold::kNone, When::kBefore, 200, false, true},
      {"refused connection", Hold::kNone, When::kNever, 0, true, false},
      {"server error", Hold::kNone, When::kNever, 500, false, false},
      {"confirmed", Hold::kNone, When::kNever, 200, false, false},
  };
  std::int64_t moment = 1710495000;
  for (const tagCase& c : cases) {
    SCOPED_TRACE(c.name);
    CRecordingHttpServer server;
    ASSERT_TRUE(server.ready()) << server.failure();
    server.SetAnswer(c.status, "{\"code\":1}");
    // For a hold in the body, larger than what the sockets' buffers take
    // in; else larger than the server's first read, which takes the header,
    // so the body cannot arrive whole with it.
    const std::string path = dumpFolder + "/" + DumpNameAt(++moment);
    WriteFileText(path, std::string(c.hold == Hold::kBody ? 32 << 20 : 200000, 'd'));
    if (c.hold == Hold::kAnswer) server.WriteControl("pause-after", "0");
    if (c.hold == Hold::kBody) server.WriteControl("pause-after", "100000");

    CHttpFlieThread upload;
    tagUploadEndpoint endpoint;
    ASSERT_TRUE(ParseUploadUrl(server.Url(), endpoint));
    upload.Server = endpoint.server;
    upload.Port = c.status == 0 ? static_cast<std::uint16_t>(UnusedLoopbackPort()) : endpoint.port;
    upload.Object = endpoint.object;
    upload.FilePath = path;
    if (c.cancel == When::kBefore) upload.Cancel->Cancel();

    const size_t logBefore = folder.Log().size();
    std::future<int> result = std::async(std::launch::async, [&upload] { return upload.Upload(); });
    if (c.cancel == When::kWhileHeld) {
      ASSERT_TRUE(server.WaitForFile("paused-1"));
      upload.Cancel->Cancel();
    }
    ASSERT_EQ(result.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(result.get(), c.status == 200 && c.cancel == When::kNever ? 1 : 0);

    std::vector<std::string> log = folder.Log();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(logBefore));
    if (c.failureLogged) {
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].rfind(kFailPrefix, 0), 0u) << log[0];
    } else {
      EXPECT_EQ(log, std::vector<std::string>{});
    }
    EXPECT_EQ(upload.Cancel->Interrupted(), c.interrupted ? std::vector<std::string>{path} : std::vector<std::string>{});
    EXPECT_TRUE(FileExists(path));
    EXPECT_EQ(server.HasFile("started-1"), c.cancel != When::kBefore && c.status != 0);
    server.WriteControl("resume", "");
  }
}
