/*
 * Tests the sync-name rules: ValidSyncName and SkipSyncName against fixed tables, then a seeded
 * random sweep that wraps each name ValidSyncName accepts in a SyncOffer and a SyncRemove, writes
 * it with WriteMsg and requires ReadMsg to return the same message.
 */
#include "proto/sync.h"

#include <gtest/gtest.h>

#include <random>

#include "proto/frame.h"
#include "proto/stream.h"

namespace kiv::proto {
namespace {

TEST(SyncNameTest, ValidSyncName) {
  struct Case {
    std::string name;
    bool valid;
  };
  // 200 two-byte sequences make a 400-byte name that passes; the case that adds one more character
  // must fail, which pins that boundary.
  std::string runes200;
  for (int i = 0; i < 200; ++i) runes200 += "\xC3\xA9";
  // Device-like stems are refused in any letter case, with an extension or with trailing spaces,
  // while COM0, LPT10 and con1 pass; a trailing dot or space, a leading space and a double dot are
  // refused too.
  const Case cases[] = {
      {"report.pdf", true},
      {"Photo 1.JPG", true},
      {"COM0", true},
      {"LPT10", true},
      {"con1", true},
      {"a.b.c", true},
      {".hidden", true},
      {"\xF0\x9F\x98\x80 smile", true},
      {runes200, true},
      {runes200 + "e", false},
      {std::string(1024, 'a'), false},
      {"", false},
      {"a..b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a<b", false},
      {"a>b", false},
      {"a:b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"name.", false},
      {"name ", false},
      {" name", false},
      {"con", false},
      {"Con.txt", false},
      {"COM1 .txt", false},
      {"lpt9", false},
      {"nul.tar.gz", false},
      {"Aux", false},
      {"prn  ", false},
      {"Thumbs.db", false},
      {"~report.txt", false},
      {"file.PART", false},
      {"tab\tname", false},
      {"del\x7Fname", false},
      {"bad\xFFutf8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidSyncName(c.name), c.valid) << ::testing::PrintToString(c.name);
  }
}

TEST(SyncNameTest, SkipSyncName) {
  struct Case {
    std::string name;
    bool skip;
  };
  // Matching ignores case and looks at the whole name or its last suffix only, so x.tmp.txt,
  // thumbs.db.txt and tmp are kept while .tmp and Big.Download.Part are skipped.
  const Case cases[] = {
      {".DS_Store", true},
      {"DESKTOP.INI", true},
      {"x.tmp", true},
      {".tmp", true},
      {".part", true},
      {"~", true},
      {"Big.Download.Part", true},
      {"DES\xE2\x84\xAATOP.\xC4\xB0NI", true},  // KELVIN SIGN and I WITH DOT ABOVE
      {"tmp", false},
      {"thumbs.db.txt", false},
      {"report.pdf", false},
      {"x.tmp.txt", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SkipSyncName(c.name), c.skip) << ::testing::PrintToString(c.name);
  }
}

// What the sync folder lets through must always reach the wire: a name the
// writer refused would end the link that carries it.
TEST(SyncNameTest, EveryValidSyncNameIsWritten) {
  const char* pieces[] = {"a",  "Z",   "7",  ".",    " ",    "-",    "\xC3\xA9", "\xE2\x82\xAC",
                          "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\xEF\xBF\xBD", "\xE2\x84\xAA",
                          "\xFF", "\x80", "\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\x1F", ":"};
  // Fixed names probe the length edges: 200 and 1024 plain bytes, 800 bytes of four-byte
  // sequences, 1025 bytes, and the empty name.
  std::vector<std::string> names = {
      std::string(200, 'n'),
      [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\xF0\x9F\x98\x80";
        return s;
      }(),
      std::string(1024, 'n'),
      std::string(1025, 'n'),
      "",
  };
  // A fixed seed makes every run build the same 20005 names.
  std::mt19937 random(7);
  for (int i = 0; i < 20000; ++i) {
    std::string name;
    // Odd rounds take 1..8 pieces and even rounds 1..260, so short and long names are both tried.
    const size_t count = 1 + random() % (i % 2 ? 8 : 260);
    // Mostly characters the rule takes, so that many names pass it.
    for (size_t j = 0; j < count; ++j) name += pieces[random() % (random() % 50 ? 12 : std::size(pieces))];
    names.push_back(name);
  }
  size_t valid = 0;
  for (const std::string& name : names) {
    if (!ValidSyncName(name)) continue;
    ++valid;
    // Both messages carry the name, so both must survive the round trip.
    for (const Message& m : {Message(SyncOffer{1, 2, {}, name}), Message(SyncRemove{name})}) {
      VectorWriter writer;
      const base::Error err = WriteMsg(writer, m);
      ASSERT_FALSE(err) << ::testing::PrintToString(name) << ": " << err.Text();
      SpanReader reader(writer.bytes());
      base::Result<Message> back = ReadMsg(reader);
      ASSERT_TRUE(back.ok()) << ::testing::PrintToString(name) << ": " << back.error().Text();
      EXPECT_TRUE(*back == m) << ::testing::PrintToString(name);
    }
  }
  // With 20005 names, more than 5001 must pass, so the sweep cannot succeed by having almost every
  // name refused.
  EXPECT_GT(valid, names.size() / 4);
}

}  // namespace
}  // namespace kiv::proto
