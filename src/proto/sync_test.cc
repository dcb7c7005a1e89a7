#include "proto/sync.h"

#include <gtest/gtest.h>

namespace kiv::proto {
namespace {

TEST(SyncNameTest, ValidSyncName) {
  struct Case {
    std::string name;
    bool valid;
  };
  std::string runes200;
  for (int i = 0; i < 200; ++i) runes200 += "\xC3\xA9";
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

}  // namespace
}  // namespace kiv::proto
