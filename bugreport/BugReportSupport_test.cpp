// The machine description, the endpoint's parts and the request's head and
// tail.
#include <gtest/gtest.h>

#include "bugreport/HttpFlieThread.h"
#include "bugreport/MachineDescription.h"
#include "bugreport/UploadEndpoint.h"
#include "tests/support/TestSupport.h"

// Only i386 through i686 count as x86, so i786 falls through to the unknown name like riscv64 and
// the empty string. Every ARM spelling here, bare "arm" included, gives "ARM".
TEST(MachineDescription, ArchitectureNamesByMachine) {
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "x64"},   {"i386", "x86"},    {"i486", "x86"},     {"i586", "x86"},
      {"i686", "x86"},     {"i786", "Unknown architecture"},        {"aarch64", "ARM"},
      {"armv7l", "ARM"},   {"arm", "ARM"},     {"ia64", "Intel Itanium-based"},
      {"riscv64", "Unknown architecture"},     {"", "Unknown architecture"},
  };
  for (const auto& [machine, name] : cases) EXPECT_EQ(ArchitectureName(machine), name) << machine;
}

TEST(MachineDescription, PrettyNameOfAnOsReleaseFile) {
  TempDir dir;
  const std::string path = dir.path() + "/os-release";
  // Only a line whose key is exactly PRETTY_NAME counts. Leading blanks and trailing blanks or CR
  // are trimmed, and double or single quotes are stripped. Inside double quotes, a backslash
  // before a quote, dollar or backslash is dropped, while one before x stays. A commented line
  // gives the empty string.
  const std::pair<const char*, const char*> cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Alpine\n", "Alpine"},
      {"PRETTY_NAME='Single \"quoted\"'\n", "Single \"quoted\""},
      {"PRETTY_NAME=\"Escaped \\\"name\\\" \\$HOME \\\\ \\x\"\n", "Escaped \"name\" $HOME \\ \\x"},
      {"  PRETTY_NAME=\"Indented\"  \r\n", "Indented"},
      {"# PRETTY_NAME=\"comment\"\nNAME=x\n", ""},
      {"PRETTY_NAME_EXTRA=\"no\"\n", ""},
  };
  for (const auto& [content, expected] : cases) {
    WriteFileText(path, content);
    EXPECT_EQ(ReadOsPrettyName(path), expected) << content;
  }
  // A file that cannot be opened gives the same empty string as a file without the key.
  EXPECT_EQ(ReadOsPrettyName(dir.path() + "/missing"), "");
}

TEST(MachineDescription, JsonTextAsTheStyledWriterWritesIt) {
  // The text is fixed byte for byte: three-space indent, " : " between key and value, a newline
  // after the closing brace, and a quote inside a value escaped with a backslash.
  EXPECT_EQ(MachineDescriptionJson("x64", "Debian GNU/Linux 12 (bookworm)"),
            "{\n   \"bit\" : \"x64\",\n   \"os\" : \"Debian GNU/Linux 12 (bookworm)\"\n}\n");
  EXPECT_EQ(MachineDescriptionJson("ARM", ""), "{\n   \"bit\" : \"ARM\",\n   \"os\" : \"\"\n}\n");
  EXPECT_EQ(MachineDescriptionJson("x86", "a \"b\""), "{\n   \"bit\" : \"x86\",\n   \"os\" : \"a \\\"b\\\"\"\n}\n");
}

TEST(UploadEndpoint, SplitsHttpAndHttpsUrls) {
  struct tagCase {
    const char* url;
    std::uint32_t serviceType;
    const char* server;
    std::uint16_t port;
    const char* object;
  };
  // The scheme is matched in any case while the host keeps its case. Ports default to 80 and 443,
  // surrounding blanks are trimmed and a missing path becomes "/". The query is kept, the fragment
  // is dropped, and an IPv6 host keeps its brackets.
  const tagCase cases[] = {
      {"http://bugs.example.com/dmp/recv.php", INET_SERVICE_HTTP, "bugs.example.com", 80, "/dmp/recv.php"},
      {"https://bugs.example.com/dmp/recv.php", INET_SERVICE_HTTPS, "bugs.example.com", 443, "/dmp/recv.php"},
      {"HTTPS://Bugs.Example.com:8443/dmp/recv.php?site=7", INET_SERVICE_HTTPS, "Bugs.Example.com", 8443,
       "/dmp/recv.php?site=7"},
      {"  http://127.0.0.1:8080  ", INET_SERVICE_HTTP, "127.0.0.1", 8080, "/"},
      {"http://[::1]:81/x#part", INET_SERVICE_HTTP, "[::1]", 81, "/x"},
  };
  for (const tagCase& c : cases) {
    tagUploadEndpoint endpoint;
    endpoint.caFile = "/ca.pem";
    ASSERT_TRUE(ParseUploadUrl(c.url, endpoint)) << c.url;
    EXPECT_EQ(endpoint.serviceType, c.serviceType) << c.url;
    EXPECT_EQ(endpoint.server, c.server) << c.url;
    EXPECT_EQ(endpoint.port, c.port) << c.url;
    EXPECT_EQ(endpoint.object, c.object) << c.url;
    EXPECT_EQ(endpoint.caFile, "/ca.pem") << c.url;
  }
  tagUploadEndpoint endpoint;
  ASSERT_TRUE(ParseUploadUrl("https://h:444/a?b=1", endpoint));
  // Parsing and then UploadUrl gives back the same text, non-default port included.
  EXPECT_EQ(UploadUrl(endpoint), "https://h:444/a?b=1");
}

TEST(UploadEndpoint, RefusesWhatIsNotAnHttpUrlWithAHost) {
  // URLs refused here have no scheme, another scheme, an empty host, or a port of 0 or above
  // 65535.
  for (const char* url : {"", "   ", "bugs.example.com/dmp/recv.php", "ftp://bugs.example.com/x", "file:///etc/passwd",
                          "http://", "http://:80/x", "http://host:0/x", "http://host:70000/x", "not a url"}) {
    tagUploadEndpoint endpoint;
    endpoint.server = "unchanged";
    EXPECT_FALSE(ParseUploadUrl(url, endpoint)) << url;
    // A refused URL leaves the endpoint as it was, which the server field shows.
    EXPECT_EQ(endpoint.server, "unchanged") << url;
  }
}

TEST(UploadRequest, HeadAndTailOfTheBody) {
  const std::string boundary = std::string(40, '-') + "adf70as00sd0fsf";
  EXPECT_EQ(boundary.size(), 55u);
  // The code part carries the token as given, its CR LF included, and the attachment part names
  // the whole file path.
  EXPECT_EQ(UploadRequestHead(boundary, "TOKEN\r\nLINE2", "/r/bin/dmp/a_20240315093000.dmp"),
            "--" + boundary + "\r\n" +
                "Content-Disposition: form-data; name=\"code\"\r\n"
                "\r\n"
                "TOKEN\r\nLINE2\r\n"
                "--" + boundary + "\r\n" +
                "Content-Disposition: form-data; name=\"ATTACHMENT\"; filename=\"/r/bin/dmp/a_20240315093000.dmp\"\r\n"
                "Content-Type: multipart/form-data\r\n"
                "\r\n");
  EXPECT_EQ(UploadRequestTail(boundary), "\r\n--" + boundary + "\r\n");
  // A name cannot end the part's header early or add a header line.
  const std::string head = UploadRequestHead(boundary, "T", "/d/a\"b\r\nX-Evil: 1_20240315093000.dmp");
  // A quote becomes %22, CR becomes %0D and LF becomes %0A, so the name stays inside its quotes on
  // one line.
  EXPECT_NE(head.find("filename=\"/d/a%22b%0D%0AX-Evil: 1_20240315093000.dmp\"\r\n"), std::string::npos);
  EXPECT_EQ(head.find("\r\nX-Evil"), std::string::npos);
}
