// The host-name lookups of an upload: which hosts are looked up, and that
// an upload to a named server makes no thread of libcurl's.
#include "bugreport/UploadHosts.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bugreport/BugReportTestSupport.h"
#include "bugreport/HttpFlieThread.h"
#include "tests/support/RecordingHttpServer.h"
#include "tests/support/TestLogFolder.h"

namespace {

// Which "host:port" pairs are looked up for a URL under the proxy variables
// of the environment; libcurl's own rules decide which of them it uses.
TEST(UploadHostsTest, TheServerAndEveryProxyTheEnvironmentNamesForTheSchemeAreLookedUp) {
  struct Case {
    const char* what;
    const char* url;
    std::vector<std::pair<const char*, const char*>> environment;
    std::vector<std::string> lookups;
  };
  const Case cases[] = {
      {"http, its default port", "http://bugs.example.com/dmp/recv.php", {}, {"bugs.example.com:80"}},
      {"https, a port given", "https://bugs.example.com:8443/dmp/recv.php", {}, {"bugs.example.com:8443"}},
      {"an IPv6 address", "http://[::1]:81/dmp/recv.php", {}, {"[::1]:81"}},
      {"http proxy with its port", "http://bugs.example.com/x", {{"http_proxy", "http://proxy.lan:3128"}},
       {"bugs.example.com:80", "proxy.lan:3128"}},
      {"proxy without scheme or port: 1080", "http://h/x", {{"http_proxy", "proxy.lan"}}, {"h:80", "proxy.lan:1080"}},
      {"HTTP_PROXY in capitals is not read", "http://h/x", {{"HTTP_PROXY", "proxy.lan:3128"}}, {"h:80"}},
      {"https: both spellings, an https proxy on 443", "https://h/x",
       {{"https_proxy", "https://a.lan"}, {"HTTPS_PROXY", "b.lan:8080"}},
       {"h:443", "a.lan:443", "b.lan:8080"}},
      {"all_proxy for either scheme, socks too", "https://h/x",
       {{"all_proxy", "socks5h://s.lan:1081"}, {"ALL_PROXY", "s.lan:1081"}},
       {"h:443", "s.lan:1081"}},
      {"an empty variable names none", "http://h/x", {{"http_proxy", ""}}, {"h:80"}},
  };
  const char* variables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<CScopedEnv>> cleared;
    for (const char* name : variables) cleared.push_back(std::make_unique<CScopedEnv>(name, nullptr));
    std::vector<std::unique_ptr<CScopedEnv>> set;
    for (const auto& [name, value] : c.environment) set.push_back(std::make_unique<CScopedEnv>(name, value));
    EXPECT_EQ(CUploadHosts::Lookups(c.url), c.lookups);
  }
}

// From here on the calling thread cannot start a thread (the filter is the
// thread's own: other threads are not affected).
bool ForbidNewThreads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // clone3: "not there", so that the library falls back to clone.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // clone of a thread (a process may still be made).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// The machine's own name when it resolves to 127.0.0.1 (where the test
// server listens), else empty. ("localhost" would not do: libcurl answers
// that name itself.)
std::string LoopbackHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return "";
  bool loopback = false;
  for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
    loopback = loopback || reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  freeaddrinfo(found);
  return loopback ? name : "";
}

// libcurl would look a server's name up on a thread of its own, which has no
// alternate signal stack. Run where no thread can be made, the upload to a
// server given by name still goes through: the name was looked up by the
// service and libcurl made no thread. A name that does not resolve fails
// with libcurl's usual reason.
TEST(UploadHostsTest, AnUploadToANamedServerMakesNoThreadOfTheLibrary) {
  const std::string hostName = LoopbackHostName();
  if (hostName.empty()) GTEST_SKIP() << "this machine's name does not resolve to 127.0.0.1";
  CDirectLoopback direct;
  CTestLogFolder folder;
  const std::string dumpFolder = folder.root + "/bin/dmp";
  MakeDirs(dumpFolder);
  const std::string path = dumpFolder + "/" + DumpNameAt(1710495000);
  WriteFileText(path, std::string(4096, 'd'));
  CRecordingHttpServer server;
  ASSERT_TRUE(server.ready()) << server.failure();

  struct Case {
    std::string server;
    int result;
    std::string logLine;
  };
  const Case cases[] = {
      {hostName, 1, ""},
      {"nowhere.invalid", 0, "CHttpFlieThread::Upload fail:Could not resolve host: nowhere.invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    const std::size_t linesBefore = folder.Log().size();
    CHttpFlieThread upload;
    upload.Server = c.server;
    upload.Port = static_cast<std::uint16_t>(server.port());
    upload.Object = "/dmp/recv.php";
    upload.FilePath = path;
    bool fenced = false;
    bool threadRefused = false;
    int result = -1;
    std::thread([&] {
      fenced = ForbidNewThreads();
      try {
        std::thread([] {}).join();
      } catch (const std::system_error&) {
        threadRefused = true;
      }
      result = upload.Upload();
    }).join();
    ASSERT_TRUE(fenced) << "seccomp filter not taken";
    ASSERT_TRUE(threadRefused) << "the fence lets threads through";
    EXPECT_EQ(result, c.result);
    const std::vector<std::string> lines = folder.Log();
    const std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end());
    if (c.logLine.empty()) {
      EXPECT_TRUE(fresh.empty()) << ::testing::PrintToString(fresh);
    } else {
      ASSERT_EQ(fresh.size(), 1u) << ::testing::PrintToString(fresh);
      EXPECT_NE(fresh[0].find(c.logLine), std::string::npos) << fresh[0];
    }
  }
  EXPECT_EQ(server.RecordedCount(), 1);
}

}  // namespace
