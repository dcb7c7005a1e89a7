/*
 * Tests the settings store end to end against real files in a temporary HOME: how file contents
 * map to effective values, the size and file-type limits, the exact bytes and modes Set writes,
 * how overrides interact with saves, and what Set does when it fails. Each fixture test gets a
 * fresh directory from SetUp, and TearDown deletes it. Open always returns a store, even when it
 * reports an error. Set replaces the file through a temporary file that must not be left behind,
 * which Strays checks.
 */
#include "macsettings/settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"

namespace kiv::macsettings {
namespace {

namespace fs = std::filesystem;

// The exact bytes Encode gives for Settings{}, whose defaults are text_clipboard true, shell false
// and do_not_disturb true.
constexpr char kDefaultFile[] =
    "{\n"
    "  \"text_clipboard\": true,\n"
    "  \"shell\": false,\n"
    "  \"do_not_disturb\": true\n"
    "}\n";

// A temporary HOME holding the agent's identity directory, not yet created.
class SettingsTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX of pattern in place, so pattern holds the created directory's name
  // afterwards. HOME is swapped for the test's lifetime and restored in TearDown.
  void SetUp() override {
    char pattern[] = "/tmp/kiv-settings-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    home = pattern;
    const char* old = std::getenv("HOME");
    oldHome = old ? old : "";
    ::setenv("HOME", home.c_str(), 1);
    // The folder is not created here, so tests can check that Open alone never makes it.
    folder = home + "/Library/Application Support/KivRemote";
    path = folder + "/settings.json";
  }

  // remove_all also takes any temporary or stray files a test left in the folder.
  void TearDown() override {
    ::setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(home);
  }

  // Creates the folder first so a file can be written before any Open or Set. The ofstream
  // truncates, so each table case replaces the previous contents.
  void WriteFile(const std::string& text) {
    fs::create_directories(folder);
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string ReadFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Names in the identity directory other than settings.json.
  std::vector<std::string> Strays() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename() != "settings.json") names.push_back(entry.path().filename());
    }
    return names;
  }

  std::string home;
  std::string oldHome;
  std::string folder;
  std::string path;
};

// The field order is text_clipboard, shell, do_not_disturb, matching the Settings initializer
// order, with a two-space indent and a trailing newline.
TEST(EncodeTest, DefaultsGiveTheFiveLines) {
  EXPECT_EQ(Encode(Settings{}), kDefaultFile);
  EXPECT_EQ(
      Encode(Settings{false, true, false}),
      "{\n  \"text_clipboard\": false,\n  \"shell\": true,\n  \"do_not_disturb\": false\n}\n");
}

// Each case overwrites the file and opens it afresh. Keys match regardless of case, unknown keys
// are ignored, and null keeps the default. Any error discards the whole file: in "wrong type",
// text_clipboard false is valid but the result is still the defaults.
TEST_F(SettingsTest, FileContentsToEffectiveValues) {
  struct Case {
    std::string name;
    std::string contents;
    Settings want;
    std::string error;  // the reason after "settings PATH: ", empty for none
  };
  const Settings defaults;
  // In "trailing text", {"shell": true} takes offsets 0 to 14 and a space 15, so the 'x' sits at
  // byte 16.
  const std::vector<Case> cases = {
      {"empty file", "", defaults, "json: unexpected end of JSON input"},
      {"only shell", R"({"shell": true})", {true, true, true}, ""},
      {"upper-case keys",
       R"({"Shell": true, "TEXT_CLIPBOARD": false, "Do_Not_Disturb": false})",
       {false, true, false},
       ""},
      {"unknown key ignored",
       R"({"shell": true, "volume": 11, "nested": {"a": [1]}})",
       {true, true, true},
       ""},
      {"null keeps the default",
       R"({"text_clipboard": null, "shell": null, "do_not_disturb": false})",
       {true, false, false},
       ""},
      {"whole file null", "null", defaults, ""},
      {"saved file read back", Encode({false, true, false}), {false, true, false}, ""},
      {"wrong type", R"({"text_clipboard": false, "shell": "yes"})", defaults,
       "json: cannot unmarshal string into member \"shell\" of type bool"},
      {"number for a flag", R"({"do_not_disturb": 0})", defaults,
       "json: cannot unmarshal number into member \"do_not_disturb\" of type bool"},
      {"not an object", "[true]", defaults,
       "json: cannot unmarshal array into settings of type object"},
      {"trailing text", R"({"shell": true} x)", defaults, "json: invalid character at byte 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(c.contents);
    Opened opened = Open(path);
    ASSERT_NE(opened.store, nullptr);
    EXPECT_EQ(opened.store->Snapshot(), c.want);
    if (c.error.empty()) {
      EXPECT_FALSE(opened.err) << opened.err.Text();
    } else {
      EXPECT_EQ(opened.err.Text(), "settings " + path + ": " + c.error + "; using defaults");
    }
    // This holds for the error cases too: a bad file stays on disk as it was.
    EXPECT_EQ(ReadFile(path), c.contents) << "reading never rewrites the file";
  }
}

// 15 bytes of JSON padded with 4081 spaces gives exactly 4096 bytes, which is accepted. One more
// byte is rejected with ErrTooLarge and the defaults.
TEST_F(SettingsTest, SizeLimitIs4096Bytes) {
  const std::string json = R"({"shell": true})";
  WriteFile(json + std::string(4096 - json.size(), ' '));
  Opened atLimit = Open(path);
  EXPECT_FALSE(atLimit.err) << atLimit.err.Text();
  EXPECT_TRUE(atLimit.store->Snapshot().Shell);

  WriteFile(json + std::string(4097 - json.size(), ' '));
  Opened over = Open(path);
  EXPECT_EQ(over.err.Text(), "settings " + path + ": file too large; using defaults");
  EXPECT_TRUE(over.err.Is(base::ErrTooLarge()));
  EXPECT_EQ(over.store->Snapshot(), Settings{});
}

// A missing file is not an error, and Open creates no folder for it.
TEST_F(SettingsTest, MissingFileGivesDefaultsSilently) {
  Opened opened = Open(path);
  EXPECT_FALSE(opened.err) << opened.err.Text();
  EXPECT_EQ(opened.store->Snapshot(), Settings{});
  EXPECT_FALSE(fs::exists(folder)) << "nothing is written";
}

// Opening a FIFO for reading can block until a writer appears, so Open runs on another thread and
// the test fails if it has not returned after 5 seconds.
TEST_F(SettingsTest, SpecialFilesDoNotHangOrExhaust) {
  fs::create_directories(folder);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = std::async(std::launch::async, [this] { return Open(path); });
  ASSERT_EQ(fifo.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a FIFO blocked Open";
  Opened opened = fifo.get();
  EXPECT_EQ(opened.err.Text(), "settings " + path + ": not a regular file; using defaults");
  EXPECT_EQ(opened.store->Snapshot(), Settings{});

  fs::remove(path);
  // /dev/zero would never end when read; a symlink to it is rejected, so the check applies to the
  // target, not the link.
  fs::create_symlink("/dev/zero", path);
  EXPECT_EQ(Open(path).err.Text(), "settings " + path + ": not a regular file; using defaults");
}

// A Set killed before its rename leaves its temporary file behind; the next
// start removes it and nothing else.
TEST_F(SettingsTest, OpenRemovesTheTemporaryFilesOfAKilledSet) {
  // The two names with a number between ".settings-" and ".json" are removed. An empty middle, a
  // missing leading dot or another prefix keeps the file.
  fs::create_directories(folder);
  for (const char* name : {".settings-123456.json", ".settings-9.json"}) {
    std::ofstream(folder + "/" + name) << "{";
  }
  for (const char* name : {".settings-.json", "settings-1.json", ".agent.pem.tmp-abcdef"}) {
    std::ofstream(folder + "/" + name) << "{";
  }
  EXPECT_FALSE(Open(path).err);
  std::vector<std::string> left = Strays();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".agent.pem.tmp-abcdef", ".settings-.json",
                                            "settings-1.json"}));
}

// Set makes the missing folder with mode 0700 and the file with mode 0600. An empty Strays shows
// the temporary file was renamed into place, and a second Open reads back the same values.
TEST_F(SettingsTest, SetCreatesTheFolderAndWritesExactBytes) {
  Opened opened = Open(path);
  ASSERT_FALSE(opened.err);
  ASSERT_FALSE(opened.store->Set(true, true, false));
  EXPECT_EQ(ReadFile(path),
            "{\n  \"text_clipboard\": true,\n  \"shell\": true,\n  \"do_not_disturb\": false\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Strays().empty());
  EXPECT_EQ(opened.store->Snapshot(), (Settings{true, true, false}));
  EXPECT_EQ(Open(path).store->Snapshot(), (Settings{true, true, false}));
}

// A different inode shows that Set writes a new file and renames it over the old one even when the
// bytes are equal.
TEST_F(SettingsTest, SetWithTheSameValuesReplacesTheFile) {
  WriteFile(kDefaultFile);
  Opened opened = Open(path);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_FALSE(opened.store->Set(true, false, true));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file took the old one's place";
  EXPECT_EQ(ReadFile(path), kDefaultFile);
  EXPECT_TRUE(Strays().empty());
}

// An override of shell to true shows over the file's false. A Set whose shell equals the shown
// value keeps the override and saves the file's own shell. A Set that changes shell saves it and
// drops the override for good.
TEST_F(SettingsTest, OverrideLastsUntilThatSettingChanges) {
  WriteFile(Encode({true, false, true}));
  Opened opened = Open(path);
  Store& store = *opened.store;
  store.Override(Overrides{std::nullopt, true});
  EXPECT_EQ(store.Snapshot(), (Settings{true, true, true}));

  // The Settings window saved with the shell box unchanged: the override
  // stays and the file keeps its own shell value.
  ASSERT_FALSE(store.Set(true, true, false));
  EXPECT_EQ(ReadFile(path), Encode({true, false, false}));
  EXPECT_EQ(store.Snapshot(), (Settings{true, true, false}));

  // Changing the shell box saves it and drops the override.
  ASSERT_FALSE(store.Set(true, false, false));
  EXPECT_EQ(ReadFile(path), Encode({true, false, false}));
  EXPECT_EQ(store.Snapshot(), (Settings{true, false, false}));
  ASSERT_FALSE(store.Set(true, false, false));
  EXPECT_EQ(store.Snapshot(), (Settings{true, false, false})) << "the override did not come back";
}

// With text_clipboard overridden to false, Set(false, ...) keeps the file's true. Only an actual
// change to true is saved, which also ends the override.
TEST_F(SettingsTest, TextClipboardOverrideFromNoClipboard) {
  Opened opened = Open(path);
  Store& store = *opened.store;
  store.Override(Overrides{false, std::nullopt});
  EXPECT_EQ(store.Snapshot(), (Settings{false, false, true}));
  ASSERT_FALSE(store.Set(false, true, true));
  EXPECT_EQ(ReadFile(path), Encode({true, true, true})) << "the override is not saved";
  ASSERT_FALSE(store.Set(true, true, true));
  EXPECT_EQ(ReadFile(path), Encode({true, true, true}));
  EXPECT_EQ(store.Snapshot(), (Settings{true, true, true}));
}

// "Application Support" is a regular file, so making the folder fails with the mkdir error. The
// snapshot stays at the defaults plus the shell override.
TEST_F(SettingsTest, SetFailsWhenTheFolderCannotBeMade) {
  fs::create_directories(home + "/Library");
  std::ofstream(home + "/Library/Application Support") << "not a folder";
  Opened opened = Open(path);
  opened.store->Override(Overrides{std::nullopt, true});
  base::Error err = opened.store->Set(false, false, false);
  EXPECT_EQ(err.Text(), "mkdir " + home + "/Library/Application Support: not a directory");
  EXPECT_EQ(opened.store->Snapshot(), (Settings{true, true, true}))
      << "values and override unchanged";
}

// kDefaultFile is longer than 16 bytes, so the write exceeds RLIMIT_FSIZE. With SIGXFSZ ignored,
// the write fails with EFBIG ("file too large") instead of the signal killing the process.
TEST_F(SettingsTest, SetFailsWhenTheDiskIsFull) {
  WriteFile(kDefaultFile);
  Opened opened = Open(path);
  opened.store->Override(Overrides{std::nullopt, true});

  // A file size limit below the file's size stands in for a full disk.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore {};
  struct sigaction oldAction {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &oldAction), 0);
  struct rlimit tiny = old;
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  base::Error err = opened.store->Set(false, false, false);
  // The limit and the signal action are restored before any ASSERT, so a failing check cannot
  // leave them in force for later tests.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &oldAction, nullptr), 0);

  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("file too large"), std::string::npos) << err.Text();
  EXPECT_EQ(ReadFile(path), kDefaultFile) << "the old file stays";
  EXPECT_TRUE(Strays().empty()) << "the temporary file is removed";
  EXPECT_EQ(opened.store->Snapshot(), (Settings{true, true, true}));
}

// The fixed store answers {true, false, false}, and every Set returns an error and leaves the
// values unchanged.
TEST_F(SettingsTest, FixedStoreCannotBeChanged) {
  std::unique_ptr<Store> store = Fixed();
  EXPECT_EQ(store->Snapshot(), (Settings{true, false, false}));
  EXPECT_EQ(store->Set(true, true, true).Text(), "settings cannot be changed");
  EXPECT_EQ(store->Snapshot(), (Settings{true, false, false}));
}

// The writer alternates off and on 50 times; i = 49 is odd, so the last save is on. A torn update
// would show up as a snapshot mixing the two, which the reader loop rejects.
TEST_F(SettingsTest, SnapshotDuringSetSeesOneSaveOrTheOther) {
  Opened opened = Open(path);
  Store& store = *opened.store;
  const Settings on{true, true, true};
  const Settings off{false, false, false};
  ASSERT_FALSE(store.Set(true, true, true));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      const Settings& s = i % 2 ? on : off;
      EXPECT_FALSE(store.Set(s.TextClipboard, s.Shell, s.DoNotDisturb));
    }
    done = true;
  });
  while (!done) {
    const Settings s = store.Snapshot();
    ASSERT_TRUE(s == on || s == off);
  }
  writer.join();
  EXPECT_EQ(Open(path).store->Snapshot(), on);
}

}  // namespace
}  // namespace kiv::macsettings
