// One upload against a real HTTP(S) server on loopback that records every
// request byte for byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "bugreport/BugReportTestSupport.h"
#include "bugreport/HttpFlieThread.h"
#include "bugreport/MachineDescription.h"
#include "bugreport/UploadEndpoint.h"
#include "tests/support/RecordingHttpServer.h"
#include "tests/support/TestLogFolder.h"

namespace {

// Repeats the Boundary the CHttpFlieThread constructor sets, so the tests compare the request byte
// for byte against the exact expected text.
const std::string kBoundary = std::string(40, '-') + "adf70as00sd0fsf";
const std::string kFailPrefix = "CHttpFlieThread::Upload fail:";

// `size` bytes in which every byte value occurs, never the same piece twice.
std::string DumpBytes(size_t size, char salt = 0) {
  std::string bytes(size, '\0');
  // Multiplying by the odd 7 cycles through all 256 byte values every 256 bytes. The i / 251 term
  // shifts that cycle once every 251 bytes, so long runs do not repeat: i = 1 gives 7, and i = 251
  // gives (1757 + 1) & 0xff = 222.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251 + static_cast<size_t>(salt)) & 0xff);
  return bytes;
}

// One upload object is reused by every case of a test; Aim or direct assignment rewrites its
// endpoint and FilePath before each Upload.
class HttpUploadTest : public ::testing::Test {
 protected:
  // An upload of `path` to `server` (its URL).
  void Aim(CHttpFlieThread& target, const CRecordingHttpServer& server, const std::string& path) {
    tagUploadEndpoint endpoint;
    // An ASSERT in a void helper returns only from Aim, so a test that calls it keeps running with
    // the previous endpoint when the URL does not parse.
    ASSERT_TRUE(ParseUploadUrl(server.Url(), endpoint));
    target.ServiceType = endpoint.serviceType;
    target.Server = endpoint.server;
    target.Port = endpoint.port;
    target.Object = endpoint.object;
    target.FilePath = path;
  }
  std::string WriteDump(const std::string& content, std::int64_t moment = 1710495000) {
    // The name comes from DumpNameAt, so a second call with the same moment overwrites the first
    // dump. The default moment is 2024-03-15 09:30:00 UTC.
    const std::string path = dumpFolder + "/" + DumpNameAt(moment);
    WriteFileText(path, content);
    return path;
  }
  // Log lines written since the last call.
  std::vector<std::string> NewLogLines() {
    std::vector<std::string> lines = folder.Log();
    // Lines already returned are skipped by count. The std::min keeps the start inside the vector
    // if the log ever holds fewer lines than seen.
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())),
                                   lines.end());
    seen = lines.size();
    return fresh;
  }

  CDirectLoopback direct;
  CTestLogFolder folder;
  // Must stay declared after folder: members are initialised in declaration order, and this
  // initialiser reads folder.root.
  std::string dumpFolder = folder.root + "/bin/dmp";
  size_t seen = 0;
  CHttpFlieThread upload;

  void SetUp() override { MakeDirs(dumpFolder); }
};

}  // namespace

TEST_F(HttpUploadTest, TheRequestIsTheHeadTheWholeDumpAndTheTail) {
  CRecordingHttpServer server;
  ASSERT_TRUE(server.ready()) << server.failure();
  // Several pieces, the last one short.
  const std::string content = DumpBytes(3 * 65536 + 1234);
  const std::string path = WriteDump(content);
  Aim(upload, server, path);

  EXPECT_EQ(upload.Upload(), 1);
  EXPECT_TRUE(NewLogLines().empty());
  ASSERT_EQ(server.RecordedCount(), 1);
  const std::string request = server.Request(1);
  EXPECT_TRUE(server.RequestComplete(1));
  EXPECT_EQ(HttpRequestLine(request), "POST /dmp/recv.php HTTP/1.1");
  EXPECT_EQ(HttpHeader(request, "Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(HttpHeader(request, "Content-Type"), "multipart/form-data; boundary=" + kBoundary);
  // The user agent is ApplicationName(), which is the running test executable's file name without
  // its extension.
  EXPECT_EQ(HttpHeader(request, "User-Agent"), "bugreport_upload_test");
  // Upload adds "Expect:" and "Accept:" with no value, which makes libcurl leave these headers out
  // altogether.
  EXPECT_EQ(HttpHeader(request, "Expect"), "");
  EXPECT_EQ(HttpHeader(request, "Accept"), "");

  const std::string body = HttpBody(request);
  // Upload announces head + file length + tail through CURLOPT_POSTFIELDSIZE_LARGE; this checks
  // that the bytes actually sent match that count.
  EXPECT_EQ(HttpHeader(request, "Content-Length"), std::to_string(body.size()));
  const std::string codeStart = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"code\"\r\n\r\n";
  const std::string codeEnd = "\r\n--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"ATTACHMENT\"";
  ASSERT_EQ(body.compare(0, codeStart.size(), codeStart), 0);
  const size_t end = body.find(codeEnd);
  ASSERT_NE(end, std::string::npos);
  // The token differs from run to run, so it is cut out between the two known texts and then put
  // back into the one exact comparison of the whole body.
  const std::string code = body.substr(codeStart.size(), end - codeStart.size());
  EXPECT_EQ(body, codeStart + code + "\r\n--" + kBoundary +
                      "\r\nContent-Disposition: form-data; name=\"ATTACHMENT\"; filename=\"" + path +
                      "\"\r\nContent-Type: multipart/form-data\r\n\r\n" + content + "\r\n--" + kBoundary + "\r\n");

  // The code field opens with the web server's implementation and the
  // upload key: the machine's description. A token this long holds CR LF
  // pairs, sent as they are.
  EXPECT_NE(code.find("\r\n"), std::string::npos);
  // Opens the token with the same key as kUploadKey. The expected text below also fixes the exact
  // layout of the sealed JSON, not only its members.
  const std::string description = OpenTokenWithPhp(code, "3c9e41f0a7b25d86e1f04c93b7a2d518");
  EXPECT_EQ(description, "{\n   \"bit\" : \"" + MachineArchitecture() + "\",\n   \"os\" : \"" + ReadOsPrettyName() +
                             "\"\n}\n");
  EXPECT_FALSE(ReadOsPrettyName().empty());  // Debian has /etc/os-release
  // The file stays where it is.
  EXPECT_EQ(ReadFileText(path), content);
}

TEST_F(HttpUploadTest, TheAnswerDecidesTheResultAndTheLogLine) {
  CRecordingHttpServer server;
  ASSERT_TRUE(server.ready()) << server.failure();
  const std::string path = WriteDump(DumpBytes(1000));
  Aim(upload, server, path);
  const std::string fail = "BugReport fail:" + path;
  struct tagCase {
    int status;
    std::string answer;
    int result;
    std::vector<std::string> log;
  };
  // Lines of the answer are joined before parsing, and "code" is read as a 64-bit integer or a
  // whole real. That makes 4294967297 an integer other than 1 and so silent, and -0 the integer 0,
  // which is logged. An empty answer, or one that is empty after joining, gives 0 without a log
  // line. Any status other than 200 also gives 0 unlogged, whatever the body.
  const tagCase cases[] = {
      {200, "{\"code\":1}", 1, {}},
      {200, "{\"code\" : 1, \"msg\" : \"saved\"}\r\n", 1, {}},
      {200, "{\r\n\"code\":\r\n1\r\n}\r\n", 1, {}},  // lines joined
      {200, "{\"code\":0}", 0, {fail}},
      {200, "{\"code\":\"1\"}", 0, {fail}},
      {200, "{\"msg\":\"no code\"}", 0, {fail}},
      {200, "{\"code\":null}", 0, {fail}},
      {200, "{\"code\":true}", 0, {fail}},
      {200, "{\"code\":1.0}", 1, {}},  // a whole number is the integer it is
      {200, "{\"code\":0.0}", 0, {fail}},
      {200, "{\"code\":-0}", 0, {fail}},
      {200, "{\"code\":1.5}", 0, {fail}},  // not an integer
      {200, "{\"code\":0.5}", 0, {fail}},
      // Any integer other than 0 and 1 is silent, whatever its size.
      {200, "{\"code\":2}", 0, {}},
      {200, "{\"code\":-1}", 0, {}},
      {200, "{\"code\":4294967296}", 0, {}},
      {200, "{\"code\":4294967297}", 0, {}},  // 1 in the low 32 bits
      {200, "{\"code\":-4294967296}", 0, {}},  // 0 in the low 32 bits
      {200, "{\"code\":2147483648}", 0, {}},
      {200, "{\"code\":-9223372036854775808}", 0, {}},
      {200, "{\"code\":18446744073709551615}", 0, {}},
      {200, "{\"code\":18446744073709551617}", 0, {}},
      {200, "{\"code\":-99999999999999999999}", 0, {}},
      {200, "{\"code\":1e30}", 0, {}},
      {200, "<html><body>Welcome</body></html>", 0, {"Need json."}},
      {200, "[1]", 0, {"Need json."}},
      {200, "1", 0, {"Need json."}},
      {200, "{\"code\":", 0, {"Need json."}},
      {200, "", 0, {}},
      {200, "\r\n\r\n", 0, {}},  // nothing once the line ends are gone
      {404, "{\"code\":1}", 0, {}},
      {500, "<html>error</html>", 0, {}},
  };
  int requests = 0;
  for (const tagCase& c : cases) {
    // The same file and the same server serve every case; only the answer changes between uploads.
    server.SetAnswer(c.status, c.answer);
    EXPECT_EQ(upload.Upload(), c.result) << c.status << " " << c.answer;
    EXPECT_EQ(NewLogLines(), c.log) << c.status << " " << c.answer;
    // Each case is one request: no retry.
    EXPECT_EQ(server.RecordedCount(), ++requests) << c.status << " " << c.answer;
  }
}

// Each path fails a different check in Upload. The empty file has st_size 0, the FIFO and the
// directory fail S_ISREG, and the missing file fails open. O_NONBLOCK lets the FIFO open without a
// writer instead of holding the test.
TEST_F(HttpUploadTest, NothingIsSentForAnEmptyMissingOrSpecialFile) {
  CRecordingHttpServer server;
  ASSERT_TRUE(server.ready()) << server.failure();
  const std::string empty = WriteDump("");
  // Distinct moments give distinct names, so the FIFO and the directory do not collide with the
  // empty dump's file.
  const std::string fifo = dumpFolder + "/" + DumpNameAt(1710495001);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = dumpFolder + "/" + DumpNameAt(1710495002);
  MakeDirs(directory);
  for (const std::string& path : {empty, fifo, directory, dumpFolder + "/missing.dmp"}) {
    Aim(upload, server, path);
    EXPECT_EQ(upload.Upload(), 0) << path;
  }
  EXPECT_TRUE(NewLogLines().empty());
  EXPECT_FALSE(server.HasFile("started-1"));
}

// The endpoint is set by hand; ServiceType keeps the constructor's INET_SERVICE_HTTP.
TEST_F(HttpUploadTest, AnUnreachableServerGivesOneLogLine) {
  const std::string path = WriteDump(DumpBytes(100));
  upload.Server = "127.0.0.1";
  upload.Port = static_cast<std::uint16_t>(UnusedLoopbackPort());
  upload.Object = "/dmp/recv.php";
  upload.FilePath = path;
  EXPECT_EQ(upload.Upload(), 0);
  const std::vector<std::string> lines = NewLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(kFailPrefix, 0), 0u) << lines[0];
  EXPECT_GT(lines[0].size(), kFailPrefix.size()) << "the reason is missing";
  // The reason comes from libcurl's error buffer, and the test expects a refused connection to
  // name the port there.
  EXPECT_NE(lines[0].find(std::to_string(upload.Port)), std::string::npos) << lines[0];
}

TEST_F(HttpUploadTest, ADumpThatGrowsDuringTheUploadIsCutAtItsStartingLength) {
  CRecordingHttpServer::tagOptions options;
  options.smallReceiveBuffer = true;
  CRecordingHttpServer server(options);
  ASSERT_TRUE(server.ready()) << server.failure();
  // Far more than the sockets between the two can hold while the server
  // waits: the end of the file is read only after it has grown.
  const std::string content = DumpBytes(24 << 20);
  const std::string path = WriteDump(content);
  Aim(upload, server, path);
  server.WriteControl("pause-after", "262144");

  int result = -1;
  // Runs on its own thread because the upload blocks while the server is paused. result is read
  // only after join.
  std::thread uploader([&] { result = upload.Upload(); });
  const bool paused = server.WaitForFile("paused-1");
  {
    // Closing the stream at the end of this scope flushes the appended bytes before the server is
    // told to resume.
    std::ofstream grow(path, std::ios::binary | std::ios::app);
    grow << std::string(1 << 20, 'G');
  }
  server.WriteControl("resume", "");
  uploader.join();
  // Asserted only after join: returning early with a joinable std::thread would make its
  // destructor call std::terminate.
  ASSERT_TRUE(paused);

  EXPECT_EQ(result, 1);
  ASSERT_TRUE(server.WaitForRequest(1));
  EXPECT_TRUE(server.RequestComplete(1));
  const std::string request = server.Request(1);
  const std::string body = HttpBody(request);
  EXPECT_EQ(HttpHeader(request, "Content-Length"), std::to_string(body.size()));
  const std::string tail = "\r\n--" + kBoundary + "\r\n";
  ASSERT_GT(body.size(), content.size() + tail.size());
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
  EXPECT_TRUE(body.compare(body.size() - tail.size() - content.size(), content.size(), content) == 0)
      << "the dump's bytes differ";
  const std::string headEnd = "Content-Type: multipart/form-data\r\n\r\n";
  ASSERT_NE(body.find(headEnd), std::string::npos);
  // The total size equals head + original content + tail, which proves that none of the appended
  // 'G' bytes were sent.
  EXPECT_EQ(body.size(), body.find(headEnd) + headEnd.size() + content.size() + tail.size());
}

TEST_F(HttpUploadTest, HttpsChecksTheServersCertificate) {
  TempDir keys;
  const std::string cert = keys.path() + "/cert.pem";
  const std::string key = keys.path() + "/key.pem";
  ASSERT_EQ(RunProgram("/usr/bin/openssl",
                       {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
            0);
  CRecordingHttpServer::tagOptions options;
  options.certFile = cert;
  options.keyFile = key;
  CRecordingHttpServer server(options);
  ASSERT_TRUE(server.ready()) << server.failure();
  const std::string content = DumpBytes(100000);
  const std::string path = WriteDump(content);

  // Not trusted by the system's store: refused before anything is sent.
  Aim(upload, server, path);
  EXPECT_EQ(upload.ServiceType, INET_SERVICE_HTTPS);
  // With CaFile empty, libcurl trusts only the system's store, so verification fails and the
  // failure is logged once.
  EXPECT_EQ(upload.Upload(), 0);
  std::vector<std::string> lines = NewLogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(kFailPrefix, 0), 0u) << lines[0];
  // Waits until the server has seen the failed handshake before checking that it recorded no
  // request.
  EXPECT_TRUE(server.WaitForFile("tls-failures"));
  EXPECT_EQ(server.RecordedCount(), 0);

  // Trusted: sent over TLS.
  upload.CaFile = cert;
  EXPECT_EQ(upload.Upload(), 1);
  EXPECT_TRUE(NewLogLines().empty());
  ASSERT_EQ(server.RecordedCount(), 1);
  const std::string body = HttpBody(server.Request(1));
  EXPECT_EQ(body.size(), std::stoul(HttpHeader(server.Request(1), "Content-Length")));
  EXPECT_NE(body.find(content), std::string::npos);

  // A name the certificate does not hold is refused too.
  upload.Server = "localhost";
  EXPECT_EQ(upload.Upload(), 0);
  EXPECT_EQ(NewLogLines().size(), 1u);
  EXPECT_EQ(server.RecordedCount(), 1);
}

TEST_F(HttpUploadTest, TheProxyOfTheEnvironmentIsUsed) {
  CRecordingHttpServer proxy;
  ASSERT_TRUE(proxy.ready()) << proxy.failure();
  CScopedEnv httpProxy("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str());
  // Both spellings of no_proxy are removed, so no variable of the environment can exclude the
  // target from the proxy.
  CScopedEnv noProxy("no_proxy", nullptr);
  CScopedEnv noProxyUpper("NO_PROXY", nullptr);
  upload.Server = "bugs.example.invalid";
  upload.Port = 80;
  upload.Object = "/dmp/recv.php";
  upload.FilePath = WriteDump(DumpBytes(500));
  EXPECT_EQ(upload.Upload(), 1);
  ASSERT_EQ(proxy.RecordedCount(), 1);
  // A plain HTTP proxy receives the absolute URL in the request line. Port 80 is the default for
  // http, so it does not appear in that URL.
  EXPECT_EQ(HttpRequestLine(proxy.Request(1)), "POST http://bugs.example.invalid/dmp/recv.php HTTP/1.1");
}
