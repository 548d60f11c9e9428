// Tokens exchanged with a second implementation of the cipher, written in
// PHP (testdata/token_cipher.php) and run with the system's PHP interpreter.

#include <gtest/gtest.h>

#include "util/StringUtil.h"

#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "util/TokenCipher.h"

namespace {

// The peer test is run with the interpreter at this fixed path.
constexpr const char* kPhp = "/usr/bin/php";
// Both implementations receive this same current time, so tokens and expiry decisions can be
// compared exactly.
constexpr int64_t kNow = 1700000000;

// One tab-separated line of the jobs file, with its fields in the order they are written in
// RunPeer.
struct PeerJob {
  std::string mode;  // "encode" or "decode"
  std::string key;
  int64_t expiry = 0;
  int64_t now = kNow;
  // An empty tick is written as "-" too.
  std::string tick;  // "%d" of the tick count, or "-" for a random prefix
  std::string text;
};

std::string FromHex(std::string_view hex) {
  std::string bytes;
  // Reads pairs of hex digits, and a trailing odd character is dropped. An empty line gives the
  // empty string, which is how a refused decode compares. A pair that is not hex makes std::stoi
  // throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Runs the jobs through the PHP implementation and returns one result each.
std::vector<std::string> RunPeer(const std::vector<PeerJob>& jobs) {
  TempDir dir;
  std::string lines;
  for (const PeerJob& job : jobs) {
    // Key and text are passed through ToLowerHex, and results come back through FromHex, so texts
    // holding NUL or multibyte bytes fit in one field.
    lines += job.mode + "\t" + ToLowerHex(job.key) + "\t" + std::to_string(job.expiry) + "\t" +
             std::to_string(job.now) + "\t" + (job.tick.empty() ? "-" : job.tick) + "\t" +
             ToLowerHex(job.text) + "\n";
  }
  const std::string jobsFile = dir.path() + "/jobs.txt";
  const std::string resultsFile = dir.path() + "/results.txt";
  WriteFileText(jobsFile, lines);
  const std::string script = VR_UTIL_TESTDATA_DIR "/token_cipher.php";
  const int status = RunProgram(kPhp, {script, jobsFile, resultsFile});
  // EXPECT rather than ASSERT, so whatever results were written are still read and compared.
  EXPECT_EQ(status, 0) << kPhp << " " << script;

  std::vector<std::string> results;
  const std::string output = ReadFileText(resultsFile);
  size_t start = 0;
  // Splits on '\n'. A last line without a newline is dropped and shows up in the count check.
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    results.push_back(FromHex(std::string_view(output).substr(start, end - start)));
  }
  EXPECT_EQ(results.size(), jobs.size());
  // Pads or cuts to one entry per job, so callers can index by job. Any missing result compares as
  // the empty string.
  results.resize(jobs.size());
  return results;
}

// 31 bytes of text is the first length whose token carries CR LF (26 + 31 = 57 bytes, one full
// line). 500 bytes spans several lines, and the NUL and multibyte texts test that every byte is
// carried.
const std::string kTexts[] = {
    "hello",
    std::string(31, 'x'),
    std::string(32, 'y'),
    "{\"os\":\"Debian GNU/Linux 12\",\"dump\":\"VovodeRoza_2018.01.31.dmp\"}",
    "岚石定时任务服务",
    std::string("with\0nul", 8),
    std::string(500, 'z'),
};
// The empty key makes both sides use their default key.
const std::string kKeys[] = {"upload key", "", "密钥"};

std::string Alter(std::string token, size_t at) {
  // The character always changes: 'A' becomes 'B' and anything else becomes 'A'. at must lie
  // within the token.
  token[at] = token[at] == 'A' ? 'B' : 'A';
  return token;
}

TEST(TokenCipherPeerTest, SameMomentGivesTheSameToken) {
  std::vector<PeerJob> jobs;
  std::vector<std::string> ours;
  // 0x80000000 is written by "%d" as a negative number, so both sides must handle that prefix the
  // same way.
  const uint32_t ticks[] = {0, 123456, 0x80000000u};
  size_t n = 0;
  for (const std::string& key : kKeys) {
    for (const std::string& text : kTexts) {
      // The 21 jobs (3 keys × 7 texts) cycle through the ticks and alternate between no expiry and
      // 60 seconds.
      const uint32_t tick = ticks[n % 3];
      const int64_t expiry = n % 2 == 0 ? 0 : 60;
      ++n;
      ours.push_back(TokenCipher(text, 1, key, expiry, tagTokenClock{tick, kNow}));
      // The tick is cast to int32_t so the peer receives the same "%d" string the encoder formats.
      jobs.push_back({"encode", key, expiry, kNow, std::to_string(static_cast<int32_t>(tick)), text});
    }
  }
  const std::vector<std::string> theirs = RunPeer(jobs);
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(ours[i], theirs[i]) << jobs[i].text.size() << " bytes, key \"" << jobs[i].key << "\"";
  }
}

TEST(TokenCipherPeerTest, PeerOpensOurTokens) {
  std::vector<PeerJob> jobs;
  std::vector<std::string> expected;
  for (const std::string& key : kKeys) {
    for (const std::string& text : kTexts) {
      // These tokens have no expiry, so the real clock only affects the prefix and the peer's time
      // does not matter.
      const std::string token = TokenCipher(text, 1, key, 0);  // the real clock
      jobs.push_back({"decode", key, 0, kNow, "", token});
      expected.push_back(text);
    }
  }
  const std::string text = "expires in a minute";
  // This token expires at kNow + 60. It is refused at exactly kNow + 60 because the moment must
  // exceed now.
  const std::string token = TokenCipher(text, 1, "k", 60, tagTokenClock{42, kNow});
  const std::string refused;
  // Positions 8 and 30 are Base64 characters 4 and 26, in the expiry field and the check field.
  // size - 4 is in the text. Dropping the last 4 characters loses text bytes, and the 4-character
  // token is only a prefix.
  const std::pair<PeerJob, std::string> cases[] = {
      {{"decode", "k", 0, kNow, "", token}, text},
      {{"decode", "k", 0, kNow + 59, "", token}, text},
      {{"decode", "k", 0, kNow + 60, "", token}, refused},
      {{"decode", "k", 0, kNow + 3600, "", token}, refused},
      {{"decode", "other", 0, kNow, "", token}, refused},
      {{"decode", "k", 0, kNow, "", Alter(token, 8)}, refused},
      {{"decode", "k", 0, kNow, "", Alter(token, 30)}, refused},
      {{"decode", "k", 0, kNow, "", Alter(token, token.size() - 4)}, refused},
      {{"decode", "k", 0, kNow, "", token.substr(0, token.size() - 4)}, refused},
      {{"decode", "k", 0, kNow, "", token.substr(0, 4)}, refused},
  };
  for (const auto& [job, result] : cases) {
    jobs.push_back(job);
    expected.push_back(result);
  }
  const std::vector<std::string> opened = RunPeer(jobs);
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(opened[i], expected[i]) << "job " << i << ", now " << jobs[i].now;
  }
}

TEST(TokenCipherPeerTest, WeOpenPeerTokens) {
  std::vector<PeerJob> jobs;
  for (const std::string& key : kKeys) {
    // With tick "-" the peer picks its own prefix, so only opening can be compared, not the token
    // itself.
    for (const std::string& text : kTexts) jobs.push_back({"encode", key, 0, kNow, "-", text});
  }
  jobs.push_back({"encode", "k", 60, kNow, "-", "expires in a minute"});
  jobs.push_back({"encode", "", 0, kNow, "-", "default key"});
  const std::vector<std::string> tokens = RunPeer(jobs);
  // If the peer failed, the tokens are empty strings and every check below would fail for that
  // reason alone.
  ASSERT_FALSE(HasFailure());

  size_t i = 0;
  for (const std::string& key : kKeys) {
    for (const std::string& text : kTexts) {
      EXPECT_EQ(TokenCipher(tokens[i], 0, key, 0), text) << "job " << i;
      // Appending "x" also turns the empty key into a key other than the default one.
      EXPECT_EQ(TokenCipher(tokens[i], 0, key + "x", 0), "") << "job " << i;
      ++i;
    }
  }
  const std::string& timed = tokens[i++];
  // The tick count is irrelevant when decoding, so only now varies.
  const auto at = [](int64_t now) { return tagTokenClock{0, now}; };
  EXPECT_EQ(TokenCipher(timed, 0, "k", 0, at(kNow + 59)), "expires in a minute");
  EXPECT_EQ(TokenCipher(timed, 0, "k", 0, at(kNow + 60)), "");
  // One altered character anywhere in the Base64 part. The check covers the
  // check field and the text (plain bytes from 10 on, Base64 characters from
  // 14 on): altered there, the token is refused. The expiry field (bytes 0 to
  // 9) is not covered: altered, it may still read as a moment to come, so the
  // token opens or is refused, but never to another text.
  ASSERT_EQ(timed.find_first_of("\r\n="), std::string::npos);  // 45 plain bytes: 60 characters, no padding
  for (size_t at64 = 0; at64 + 4 < timed.size(); ++at64) {
    std::string opened = TokenCipher(Alter(timed, 4 + at64), 0, "k", 0, at(kNow));
    if (at64 >= 14) {
      EXPECT_EQ(opened, "") << "Base64 character " << at64;
    } else {
      EXPECT_TRUE(opened.empty() || opened == "expires in a minute") << "Base64 character " << at64 << ": " << opened;
    }
  }

  // The peer made this token with an empty key, and it must open with our default key given
  // explicitly.
  const std::string& withDefault = tokens[i++];
  EXPECT_EQ(TokenCipher(withDefault, 0, TokenCipherDefaultKey(), 0), "default key");
}

}  // namespace
