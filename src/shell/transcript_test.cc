// The transcript file: its head bytes, the budget and its notice.
#include "shell/transcript.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/files.h"

namespace kiv::shell {
namespace {

using namespace std::chrono;

// 2026-12-08T09:30:15.12Z
const system_clock::time_point kStart = system_clock::time_point(seconds(1796722215)) + milliseconds(120);

// Byte i is i*0x11, so the IDs run 00, 11, 22, … ff and the hex in the expected name reads
// 00112233445566778899aabbccddeeff.
proto::SessionID sessionID() {
  proto::SessionID id{};
  for (size_t i = 0; i < id.size(); i++) id[i] = static_cast<uint8_t>(i * 0x11 % 256);
  return id;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Views the string's bytes without copying; the string must outlive the span.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class TranscriptTest : public ::testing::Test {
 protected:
  // A fresh directory for each test, removed with everything in it afterwards.
  TranscriptTest() {
    char pattern[] = "/tmp/kiv-transcript-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~TranscriptTest() override { std::filesystem::remove_all(dir_); }

  // The user name holds <, > and &, so the tests show how the JSON writer escapes them.
  // IdentityLine is set here because NewHeader leaves it to the caller.
  Header header(const std::string& fingerprint = "ab12") {
    proto::Hello hello;
    hello.Username = "anna <admin> & co";
    hello.Hostname = "viewer-host";
    Header h = NewHeader(fingerprint, "/bin/zsh", "anna", hello, sessionID(), kStart);
    h.IdentityLine = "Kiv Remote · zsh · anna · not elevated";
    return h;
  }
  std::string dir_;
};

TEST_F(TranscriptTest, HeadBytesAndFile) {
  Header h = header();
  // The 120 ms of kStart appear as nine fixed digits in the name.
  EXPECT_EQ(transcriptName(h), "shell-20261208T093015.120000000Z-00112233445566778899aabbccddeeff.log");
  base::Result<std::unique_ptr<Transcript>> t = OpenTranscript(dir_, h);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ((*t)->Path, dir_ + "/" + transcriptName(h));
  EXPECT_FALSE((*t)->Write(bytes("$ ls\r\n")).err);
  // Close a second time returns no error. A write after Close fails with its own message, not with
  // the limit error.
  EXPECT_FALSE((*t)->Close());
  EXPECT_FALSE((*t)->Close());
  EXPECT_EQ((*t)->Write(bytes("late")).err.Text(), "file already closed");
  EXPECT_EQ(readFile((*t)->Path),
            "Kiv Remote · zsh · anna · not elevated\r\n"
            "# Kiv Remote shell transcript\r\n"
            "{\"IdentityLine\":\"Kiv Remote · zsh · anna · not elevated\","
            "\"StartedUTC\":\"2026-12-08T09:30:15.12Z\","
            "\"SessionID\":\"00112233445566778899aabbccddeeff\","
            "\"ViewerName\":\"anna \\u003cadmin\\u003e \\u0026 co\",\"ViewerHost\":\"viewer-host\","
            "\"ViewerFingerprint\":\"ab12\",\"Shell\":\"/bin/zsh\",\"User\":\"anna\"}\r\n"
            "$ ls\r\n");
  struct stat st;
  ASSERT_EQ(stat((*t)->Path.c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same session at the same nanosecond: the name exists.
  base::Result<std::unique_ptr<Transcript>> again = OpenTranscript(dir_, h);
  // Opening the same name again is refused by the exclusive open.
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(base::ErrExist())) << again.error().Text();
}

TEST_F(TranscriptTest, NoCertificateAndNoIdentityLine) {
  Header h = header("");
  h.IdentityLine.clear();
  // A whole second, so StartedUTC drops the fraction altogether.
  h.StartedUTC = system_clock::time_point(seconds(1796722215));
  EXPECT_EQ(h.ViewerFingerprint, "unavailable (unauthenticated transport or no certificate supplied)");
  std::string head = transcriptHead(h);
  // With no identity line, the head starts at the title.
  EXPECT_EQ(head.rfind("# Kiv Remote shell transcript\r\n", 0), 0u) << head;
  EXPECT_THAT(head, ::testing::HasSubstr("\"StartedUTC\":\"2026-12-08T09:30:15Z\""));
}

TEST_F(TranscriptTest, Budget) {
  const size_t head = transcriptHead(header()).size();
  const size_t notice = kLimitNotice.size();
  // These 58 bytes of notice are set aside in every limit below.
  ASSERT_EQ(notice, 58u);
  // Each case gives the output budget beyond the head and the notice, the blocks written, the
  // count each write should return, and whether the last write hits the limit. A block larger than
  // what is left is cut: 4 of 10 bytes are used, then 6 of the next 9.
  struct Case {
    const char* name;
    size_t budget;
    std::vector<std::string> writes;
    std::vector<size_t> counts;
    bool limited;
  } cases[] = {
      {"under the budget", 10, {"abc", "defg"}, {3, 4}, false},
      {"exactly the budget in one block", 10, {"0123456789"}, {10}, true},
      {"a block larger than what is left", 10, {"0123", "456789abc"}, {4, 6}, true},
      {"nothing left for the output", 0, {"x"}, {0}, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // The limit is the head plus the notice plus the case's budget, so Write has exactly c.budget
    // bytes for output.
    base::Result<std::unique_ptr<Transcript>> t = OpenTranscript(dir_, header(), head + notice + c.budget);
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().Text();
    std::string kept;
    base::Error last;
    for (size_t i = 0; i < c.writes.size(); i++) {
      Transcript::written w = (*t)->Write(bytes(c.writes[i]));
      EXPECT_EQ(w.count, c.counts[i]) << c.name;
      // Only the bytes Write reports as written go into the expected file.
      kept += c.writes[i].substr(0, w.count);
      last = w.err;
    }
    EXPECT_EQ(last.Is(ErrTranscriptLimit()), c.limited) << c.name << ": " << last.Text();
    if (c.limited) {
      // Past the limit, every write fails with the same error object.
      EXPECT_EQ((*t)->Write(bytes("more")).err, ErrTranscriptLimit()) << c.name;
      // In the file, the notice follows the last output bytes.
      kept += kLimitNotice;
    }
    ASSERT_FALSE((*t)->Close());
    std::string file = readFile((*t)->Path);
    // Past the head, the file holds the kept output, then the notice when the transcript is
    // limited.
    EXPECT_EQ(file.substr(head), kept) << c.name;
    // The file never exceeds the limit it was opened with.
    EXPECT_LE(file.size(), head + notice + c.budget) << c.name;
  }
  // Too small for the head and the notice: nothing is created.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directory(dir_);
  // One byte short of the head plus the notice.
  base::Result<std::unique_ptr<Transcript>> small = OpenTranscript(dir_, header(), head + notice - 1);
  EXPECT_EQ(small.error(), ErrTranscriptLimit());
  // The limit is refused before the open, so the directory stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

}  // namespace
}  // namespace kiv::shell
