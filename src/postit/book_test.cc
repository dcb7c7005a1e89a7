/*
 * Tests Book and Stored against a fresh temporary folder for each test, with TZ set to UTC so that
 * stamps are predictable. The checks cover the exact bytes and mode of the saved file, cleanup of
 * temporaries, and the decoding rules. They also cover text limits, version checks, the shown
 * flag, watcher calls, and what stays unchanged after a failed save.
 */
#include "postit/book.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "postit/text.h"

namespace kiv::postit {
namespace {

using Clock = std::chrono::system_clock;

// 09:05 on 7 March 2026 in UTC, the zone every test here runs in.
Clock::time_point March7() {
  // tm_mon counts from zero, so 2 is March. tm_year counts from 1900. timegm reads the fields as
  // UTC whatever TZ says.
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  return Clock::from_time_t(timegm(&t));
}

std::string Repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += piece;
  return out;
}

class BookTest : public ::testing::Test {
 protected:
  BookTest() {
    // The stamps these tests expect, such as "7 Mar 09:05", assume that local time is UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array.
    char pattern[] = "/tmp/kiv-postit-XXXXXX";
    EXPECT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  ~BookTest() override { std::filesystem::remove_all(dir_); }

  std::string File() const { return dir_ + "/postit.json"; }

  // Writes exactly the given bytes, with no trailing newline.
  void Put(const std::string& text) const { std::ofstream(File(), std::ios::binary) << text; }

  std::string Contents() const {
    std::ifstream in(File(), std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  bool Exists() const { return std::filesystem::exists(File()); }

  // Names in the folder other than postit.json: left-over temporary files.
  std::vector<std::string> Others() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().filename() != "postit.json") names.push_back(entry.path().filename());
    }
    return names;
  }

  // On failure this records a non-fatal failure and returns nullptr, so callers assert on the book
  // before using it.
  std::shared_ptr<Book> OpenBook() {
    base::Result<std::shared_ptr<Book>> book = Open(dir_);
    EXPECT_TRUE(book.ok()) << (book.ok() ? "" : book.error().Text());
    return book.ok() ? *book : nullptr;
  }

  // Matches neverStored in book.cc: only Pinned is set.
  static Note NeverStored() {
    Note note;
    note.Pinned = true;
    return note;
  }

  std::string dir_;
};

TEST_F(BookTest, MissingFileGivesTheNeverStoredNoteAndCreatesNothing) {
  std::shared_ptr<Book> book = OpenBook();
  ASSERT_TRUE(book);
  EXPECT_EQ(book->Note(), NeverStored());
  EXPECT_FALSE(Exists());
  EXPECT_TRUE(Others().empty());
}

TEST_F(BookTest, OpenRemovesTheTemporariesOfSavesKilledMidway) {
  std::ofstream(dir_ + "/.postit-4242") << "a note saved halfway";
  // A bare ".postit-" and an unrelated file must survive; only ".postit-4242" goes.
  std::ofstream(dir_ + "/.postit-") << "not a temporary name";
  std::ofstream(dir_ + "/agent.pem") << "not the book's";
  ASSERT_TRUE(OpenBook());
  std::vector<std::string> others = Others();
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<std::string>{".postit-", "agent.pem"}));
}

TEST_F(BookTest, SetWritesTheFileCompactlyInItsOrder) {
  std::shared_ptr<Book> book = OpenBook();
  auto [note, err] = book->Set(0, "a <b> & \"c\"\nd", "  Ann \t Lee ", true, March7());
  ASSERT_FALSE(err) << err.Text();
  // Computed the same way recordText computes at.
  const int64_t at = std::chrono::duration_cast<std::chrono::milliseconds>(
                         March7().time_since_epoch()).count();
  EXPECT_EQ(Contents(),
            "{\"text\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\\nd\",\"version\":1,\"edited\":{\"at\":" +
                std::to_string(at) + ",\"who\":\"Ann Lee\",\"remote\":true},\"pinned\":true,"
                "\"shown\":true}");
  EXPECT_EQ(note.Version, 1u);
  EXPECT_EQ(book->Note(), note);
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Others().empty());

  // Another launch reads the same note back.
  std::shared_ptr<Book> again = OpenBook();
  EXPECT_EQ(again->Note(), note);
}

TEST_F(BookTest, OlderLayoutIsReplacedAtOnce) {
  // Null, an empty array and a filled array all mark the older layout.
  for (const std::string entries : {"null", "[]", "[{\"text\":\"x\"}]"}) {
    Put("{\"text\":\"old\",\"version\":3,\"entries\":" + entries + "}");
    std::shared_ptr<Book> book = OpenBook();
    ASSERT_TRUE(book);
    EXPECT_EQ(book->Note(), NeverStored()) << entries;
    // The replacement has no edited member because the never-stored note has no record.
    EXPECT_EQ(Contents(), "{\"text\":\"\",\"version\":0,\"pinned\":true,\"shown\":false}");
  }
  // The member name matches regardless of case, and a number marks the older layout as well.
  Put("{\"ENTRIES\":1}");
  OpenBook();
  EXPECT_EQ(Contents(), "{\"text\":\"\",\"version\":0,\"pinned\":true,\"shown\":false}");
}

TEST_F(BookTest, NoteBreakingTheRulesOpensAsNeverStoredAndStaysOnDisk) {
  // Each of these files parses but fails Validate.
  const std::vector<std::string> files = {
      "{\"text\":\"x\",\"version\":0}",
      "{\"text\":\"x\",\"version\":2,\"edited\":{\"at\":0,\"who\":\"Ann\",\"remote\":false}}",
      "{\"text\":\"x\",\"version\":2,\"edited\":{\"at\":5,\"who\":\"\",\"remote\":false}}",
      "{\"text\":\"a\\u0007b\",\"version\":2}",
      "{\"text\":\"\",\"version\":0,\"edited\":{\"at\":5,\"who\":\"Ann\"}}",
  };
  for (const std::string& file : files) {
    Put(file);
    std::shared_ptr<Book> book = OpenBook();
    ASSERT_TRUE(book) << file;
    EXPECT_EQ(book->Note(), NeverStored()) << file;
    // An ignored file stays on disk byte for byte.
    EXPECT_EQ(Contents(), file);
  }
  base::Result<Note> stored = Stored(files[0]);
  ASSERT_FALSE(stored.ok());
  // The text is errInvalid's text followed by the validation error's text.
  EXPECT_EQ(stored.error().Text(), "the post-it does not hold: proto: invalid post-it");
}

TEST_F(BookTest, MalformedOrMistypedFileFailsOpen) {
  // These are syntax errors, trailing data, non-object documents, wrong types, and numbers that do
  // not fit. 18446744073709551616 is 2^64, one past the largest uint64, and 9223372036854775808 is
  // 2^63, one past the largest int64.
  const std::vector<std::string> files = {
      "",
      "{",
      "{\"text\":\"x\"} x",
      "[]",
      "\"text\"",
      "{\"text\":5}",
      "{\"version\":-1}",
      "{\"version\":1.5}",
      "{\"version\":1e2}",
      "{\"version\":\"1\"}",
      "{\"version\":18446744073709551616}",
      "{\"pinned\":1}",
      "{\"shown\":\"true\"}",
      "{\"edited\":5}",
      "{\"edited\":{\"at\":1.5}}",
      "{\"edited\":{\"at\":9223372036854775808}}",
      "{\"edited\":{\"who\":7}}",
      "{\"edited\":{\"remote\":0}}",
  };
  for (const std::string& file : files) {
    Put(file);
    base::Result<std::shared_ptr<Book>> book = Open(dir_);
    EXPECT_FALSE(book.ok()) << file;
    // A failed Open leaves the file exactly as it was.
    EXPECT_EQ(Contents(), file);
  }
}

TEST_F(BookTest, OversizedFileFailsOpen) {
  // The spaces alone make the file larger than the 64 KiB limit.
  Put("{\"text\":\"\",\"version\":0" + std::string(64 * 1024, ' ') + "}");
  base::Result<std::shared_ptr<Book>> book = Open(dir_);
  ASSERT_FALSE(book.ok());
  EXPECT_TRUE(book.error().Is(base::ErrTooLarge()));
}

TEST_F(BookTest, NamesMatchWithoutCaseAndTheLaterWins) {
  // The later "text" and "who" win. "other" is ignored even though it contains a nested "text".
  base::Result<Note> note = Stored(
      "{\"TEXT\":\"first\",\"Version\":4,\"text\":\"second\",\"Edited\":{\"AT\":7,\"Who\":\"Ann\","
      "\"REMOTE\":true,\"who\":\"Bo\"},\"PINNED\":true,\"sHoWn\":true,\"other\":[1,{\"text\":1}]}");
  ASSERT_TRUE(note.ok()) << note.error().Text();
  EXPECT_EQ(note->Text, "second");
  EXPECT_EQ(note->Version, 4u);
  ASSERT_TRUE(note->Edited);
  EXPECT_EQ(*note->Edited, (proto::PostitEdited{7, "Bo", true}));
  EXPECT_TRUE(note->Pinned);
  EXPECT_TRUE(note->Shown);
  // The long s folds to s, as Unicode case folding has it.
  EXPECT_TRUE(Stored("{\"text\":\"x\",\"version\":1,\"\u017Fhown\":true}")->Shown);
  // Stored starts from a zero note, so a missing "pinned" gives false, not the never-stored true.
  EXPECT_FALSE(Stored("{\"text\":\"x\",\"version\":1}")->Pinned);
  // A later null drops an edit record; a later null elsewhere keeps a value.
  base::Result<Note> dropped =
      Stored("{\"text\":\"\",\"version\":0,\"edited\":{\"at\":7,\"who\":\"Ann\"},\"edited\":null,"
             "\"shown\":true,\"shown\":null}");
  ASSERT_TRUE(dropped.ok()) << dropped.error().Text();
  EXPECT_FALSE(dropped->Edited);
  EXPECT_TRUE(dropped->Shown);
}

TEST_F(BookTest, SameVersionAndTextWritesNothingAndCallsNoWatcher) {
  std::shared_ptr<Book> book = OpenBook();
  ASSERT_FALSE(book->Set(0, "note", "Ann", false, March7()).second);
  int calls = 0;
  auto remove = book->Watch([&calls](const Note&) { calls++; });
  // With the file removed, any save would create it again, so Exists shows whether anything was
  // written.
  std::filesystem::remove(File());
  // The right base with the same text keeps version 1 and Ann's edit record.
  auto [note, err] = book->Set(1, "note", "Bo", true, March7() + std::chrono::hours(1));
  EXPECT_FALSE(err);
  EXPECT_EQ(note.Version, 1u);
  EXPECT_EQ(note.Edited->Who, "Ann");
  EXPECT_FALSE(Exists());
  // Pinned is already true and Shown already false, so neither call changes anything.
  EXPECT_FALSE(book->SetPinned(true));
  EXPECT_FALSE(book->SetShown(false));
  EXPECT_FALSE(Exists());
  EXPECT_EQ(calls, 0);
  remove();
}

TEST_F(BookTest, StaleBaseIsRefusedEvenForTheSameText) {
  std::shared_ptr<Book> book = OpenBook();
  ASSERT_FALSE(book->Set(0, "one", "Ann", false, March7()).second);
  // After these two calls the version is 2, so base 1 is stale.
  ASSERT_FALSE(book->Set(1, "two", "Ann", false, March7()).second);
  const std::string file = Contents();
  for (const std::string text : {"two", "three"}) {
    auto [note, err] = book->Set(1, text, "Ann", false, March7());
    EXPECT_TRUE(err.Is(ErrChanged())) << text;
    EXPECT_EQ(err.Text(), "The post-it changed meanwhile; this save was not applied.");
    EXPECT_EQ(note.Text, "two");
    EXPECT_EQ(note.Version, 2u);
  }
  EXPECT_EQ(Contents(), file);
}

TEST_F(BookTest, TextRules) {
  std::shared_ptr<Book> book = OpenBook();
  // Both CR LF and a lone CR become LF.
  EXPECT_EQ(book->Set(0, "a\r\nb\rc\r\r\nd", "Ann", false, March7()).first.Text, "a\nb\nc\n\nd");
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {Repeat("é", 4000), true},
      {Repeat("x", 3999) + "\r\n", true},  // CR LF counts as one character
      {Repeat("é", 4001), false},
      {"a\fb", false},
      {"a\x1b[0m", false},
      {"a\x7f", false},
      {"a\xff", false},
      {"tab\tand\nline", true},
  };
  for (const Case& c : cases) {
    // The version is read again for each case, so one refused case does not cause later ones to
    // fail as stale.
    const uint64_t version = book->Note().Version;
    auto [note, err] = book->Set(version, c.text, "Ann", false, March7());
    if (c.ok) {
      EXPECT_FALSE(err) << c.text.size();
      EXPECT_EQ(note.Version, version + 1);
    } else {
      EXPECT_TRUE(err.Is(ErrTooLong())) << c.text.size();
      EXPECT_EQ(err.Text(), "The post-it holds up to 4,000 characters of text.");
      EXPECT_EQ(note.Version, version);
    }
  }
}

TEST_F(BookTest, AppendStampsALine) {
  std::shared_ptr<Book> book = OpenBook();
  ASSERT_FALSE(book->Set(0, "a", "Bo", false, March7()).second);
  // The leading space and trailing newline are trimmed, and a newline separates the new line from
  // "a".
  auto [note, err] = book->Append(" hello\n", "Ann", false, March7());
  ASSERT_FALSE(err);
  EXPECT_EQ(note.Text, "a\n7 Mar 09:05 Ann hello");
  EXPECT_EQ(note.Version, 2u);

  ASSERT_FALSE(book->Set(2, "", "Ann", false, March7()).second);
  EXPECT_EQ(book->Append("x", "Ann", false, March7()).first.Text, "7 Mar 09:05 Ann x");
  // "line\n" already ends in a newline, so no second one is added.
  ASSERT_FALSE(book->Set(4, "line\n", "Ann", false, March7()).second);
  EXPECT_EQ(book->Append("\r\n y \r\n", "Ann", false, March7()).first.Text,
            "line\n7 Mar 09:05 Ann y");

  // An empty text and one of only spaces and newlines trim to nothing; "a\fb" contains a form
  // feed.
  for (const std::string text : {"", " \n \n", "a\fb"}) {
    EXPECT_TRUE(book->Append(text, "Ann", false, March7()).second.Is(ErrTooLong()));
  }
  const uint64_t version = book->Note().Version;
  // Appending "hello" would make 3980 + 1 newline + 15 stamp + 1 space + 5 = 4002 characters,
  // which is over 4000.
  ASSERT_FALSE(book->Set(version, Repeat("x", 3980), "Ann", false, March7()).second);
  const std::string file = Contents();
  auto [full, fullErr] = book->Append("hello", "Ann", false, March7());
  EXPECT_TRUE(fullErr.Is(ErrFull()));
  EXPECT_EQ(fullErr.Text(), "The post-it is full (4,000 characters); nothing was added.");
  EXPECT_EQ(full.Text, Repeat("x", 3980));
  // The version is still the one from the Set; the refused Append left it unchanged.
  EXPECT_EQ(full.Version, version + 1);
  EXPECT_EQ(Contents(), file);
}

TEST_F(BookTest, ShownRules) {
  std::shared_ptr<Book> book = OpenBook();
  // The Mac's own write never shows the note.
  EXPECT_FALSE(book->Set(0, "mine", "Ann", false, March7()).first.Shown);
  // A viewer's non-empty write does.
  EXPECT_TRUE(book->Set(1, "theirs", "Bo", true, March7()).first.Shown);
  ASSERT_FALSE(book->SetShown(false));
  // A viewer emptying the note leaves it as it was.
  EXPECT_FALSE(book->Set(2, "", "Bo", true, March7()).first.Shown);
  // A remote Append with text shows the note again.
  EXPECT_TRUE(book->Append("hi", "Bo", true, March7()).first.Shown);
  ASSERT_FALSE(book->SetShown(true));
  // Shown was set just before, and a remote edit that empties the note does not clear it.
  EXPECT_TRUE(book->Set(4, "", "Bo", true, March7()).first.Shown);
  EXPECT_TRUE(book->Set(5, "mac", "Ann", false, March7()).first.Shown);
  // Flags change neither the version nor the edit record.
  const Note before = book->Note();
  ASSERT_FALSE(book->SetPinned(false));
  EXPECT_EQ(book->Note().Version, before.Version);
  EXPECT_EQ(book->Note().Edited, before.Edited);
  EXPECT_FALSE(book->Note().Pinned);
}

TEST_F(BookTest, WatchersGetEveryChangeAndMayCallBack) {
  std::shared_ptr<Book> book = OpenBook();
  std::vector<Note> seen;
  auto remove = book->Watch([&](const Note& note) {
    seen.push_back(note);
    // This would block if watchers were called while the book's mutex is held.
    EXPECT_EQ(book->Note(), note);  // the book's lock is free again
  });
  ASSERT_FALSE(book->Set(0, "one", "Ann", false, March7()).second);
  ASSERT_FALSE(book->SetPinned(false));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Text, "one");
  EXPECT_FALSE(seen[1].Pinned);
  remove();
  // The second call must do nothing.
  remove();
  ASSERT_FALSE(book->SetShown(true));
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(BookTest, FailedSaveLeavesMemoryAndFileAsTheyWere) {
  std::shared_ptr<Book> book = OpenBook();
  ASSERT_FALSE(book->Set(0, "kept", "Ann", false, March7()).second);
  const Note before = book->Note();
  int calls = 0;
  auto remove = book->Watch([&calls](const Note&) { calls++; });
  std::filesystem::remove(File());
  // With a directory in the file's place, every save fails.
  std::filesystem::create_directory(File());
  // Shown is false after the Mac's own Set, so this is a real change whose save fails.
  EXPECT_TRUE(book->SetShown(true));
  auto [note, err] = book->Set(1, "lost", "Ann", true, March7());
  EXPECT_TRUE(err);
  EXPECT_EQ(note, before);
  EXPECT_TRUE(book->Append("more", "Ann", false, March7()).second);
  EXPECT_EQ(book->Note(), before);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(std::filesystem::is_directory(File()));
  // Failed saves leave no temporaries behind.
  EXPECT_TRUE(Others().empty());
  remove();
}

}  // namespace
}  // namespace kiv::postit
