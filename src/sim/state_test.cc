/*
 * Tests the sim's starting state: DefaultConfig's values, ParseConfig's reading of each member and
 * its defaults, the exact text of each refusal, LoadConfigFile's file errors and State's Reset.
 * State::Get builds the one State of a process on first use, so KIV_SIM cannot be tried within
 * this process. SimFile instead forks and re-runs this binary filtered to SimEnvChild, passing the
 * expected result in KIV_SIM_CHILD_EXPECT. SimEnvChild skips itself when that variable is absent,
 * so it passes in an ordinary run. The SimState test changes the shared State and restores it with
 * Reset() before it ends.
 */
#include "sim/state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"

namespace kiv::sim {
namespace {

TEST(SimConfig, DefaultsAreOneGrantedDisplay) {
  const Config config = DefaultConfig();
  ASSERT_EQ(config.Displays.size(), 1u);
  const Display& d = config.Displays[0];
  EXPECT_EQ(d.ID, 1u);
  EXPECT_EQ(d.Width, 1280);
  EXPECT_EQ(d.Height, 800);
  EXPECT_EQ(d.Scale, 1);
  EXPECT_EQ(d.ModeWidth, 1280);
  EXPECT_EQ(d.ModeHeight, 800);
  EXPECT_TRUE(d.Primary);
  EXPECT_TRUE(config.Windows.empty());
  EXPECT_TRUE(config.ScreenRecording);
  EXPECT_TRUE(config.Accessibility);
  EXPECT_FALSE(config.GuiSession);
}

// Sets the documented members at once. "pasteboard" is unknown to this parser, so it must be
// ignored rather than refused.
TEST(SimConfig, ReadsEveryMember) {
  base::Result<Config> config = ParseConfig(R"({
    "displays": [
      {"id": 5, "x": -1512, "y": 10.5, "width": 1512, "height": 982, "scale": 2,
       "rotation": 90, "refresh_hz": 120, "mirrored": true, "still": true},
      {"id": 9, "width": 800, "height": 600, "mode_width": 0, "mode_height": 0, "primary": true}
    ],
    "windows": [{"id": 7, "display": 9, "x": 1, "y": 2, "width": 30, "height": 40,
                 "color": 255, "on_screen": false}],
    "permissions": {"screen_recording": false, "accessibility": false},
    "pasteboard": {"belongs": "to another part of the sim"},
    "gui_session": true,
    "increase_contrast": true
  })");
  ASSERT_TRUE(config.ok()) << config.error().Text();
  ASSERT_EQ(config->Displays.size(), 2u);
  EXPECT_TRUE(config->GuiSession);
  EXPECT_TRUE(config->IncreaseContrast);
  // Display 5 gives no mode, so its mode is size times scale: 1512 x 2 = 3024 by 982 x 2 = 1964.
  // It is not primary because display 9 claims that.
  const Display& a = config->Displays[0];
  EXPECT_EQ(a.ID, 5u);
  EXPECT_EQ(a.X, -1512);
  EXPECT_EQ(a.Y, 10.5);
  EXPECT_EQ(a.ModeWidth, 3024);  // size times scale when no mode is given
  EXPECT_EQ(a.ModeHeight, 1964);
  EXPECT_EQ(a.Rotation, 90);
  EXPECT_EQ(a.RefreshHz, 120);
  EXPECT_TRUE(a.Mirrored);
  EXPECT_TRUE(a.Still);
  EXPECT_FALSE(a.Primary);
  const Display& b = config->Displays[1];
  // An explicit 0 x 0 mode stays as no current mode and is not replaced by size times scale.
  EXPECT_EQ(b.ModeWidth, 0);
  EXPECT_TRUE(b.Primary);
  ASSERT_EQ(config->Windows.size(), 1u);
  EXPECT_EQ(config->Windows[0].DisplayID, 9u);
  EXPECT_EQ(config->Windows[0].Color, 255u);
  EXPECT_FALSE(config->Windows[0].OnScreen);
  EXPECT_FALSE(config->ScreenRecording);
  EXPECT_FALSE(config->Accessibility);
}

// An absent displays member and an empty list differ: {} gives the default display, while [] gives
// none at all.
TEST(SimConfig, AbsentMembersKeepDefaults) {
  base::Result<Config> empty = ParseConfig("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Displays.size(), 1u);

  base::Result<Config> none = ParseConfig(R"({"displays": []})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Displays.empty());

  // IDs default to position + 1. The first display becomes primary when none is marked. The second
  // display's mode is the default width times its scale, 1280 x 2 = 2560.
  base::Result<Config> ids = ParseConfig(R"({"displays": [{}, {"scale": 2}]})");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->Displays[0].ID, 1u);
  EXPECT_EQ(ids->Displays[1].ID, 2u);
  EXPECT_TRUE(ids->Displays[0].Primary);  // the first one when none is primary
  EXPECT_EQ(ids->Displays[1].ModeWidth, 2560);
}

// Each input must be refused as a whole, with exactly this text: the "sim: " prefix, then the path
// of the first bad member, such as displays[1].id. 4294967296 is 2^32, so an ID must stay below
// it.
TEST(SimConfig, RefusesBadFiles) {
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {"{", "sim: the file is not valid JSON"},
      {"[]", "sim: the file is not a JSON object"},
      {R"({"displays": {}})", "sim: displays is not a list"},
      {R"({"displays": [3]})", "sim: displays[0] is not an object"},
      {R"({"displays": [{"id": 0}]})", "sim: displays[0].id is out of range"},
      {R"({"displays": [{"id": 4294967296}]})", "sim: displays[0].id is out of range"},
      {R"({"displays": [{"id": 1}, {"id": 1}]})", "sim: displays[1].id is not unique"},
      {R"({"displays": [{"scale": 0}]})", "sim: displays[0].scale is out of range"},
      {R"({"displays": [{"x": -1e9, "scale": 3}]})", "sim: displays[0] has a pixel space no Mac has"},
      {R"({"displays": [{"scale": 9}]})", "sim: displays[0] has a pixel space no Mac has"},
      // Displays that screen capture cannot serve.
      {R"({"displays": [{}, {"scale": 8}]})", "sim: displays[1] has a pixel space no Mac has"},
      {R"({"displays": [{"scale": 5}]})", "sim: displays[0] has a pixel space no Mac has"},
      {R"({"displays": [{"scale": 0.5}]})", "sim: displays[0] has a pixel space no Mac has"},
      {R"({"displays": [{"width": 8193, "scale": 2}]})", "sim: displays[0] has a pixel space no Mac has"},
      {R"({"displays": [{"height": 1}]})", "sim: displays[0] has a pixel space no Mac has"},
      {R"({"displays": [{"width": "wide"}]})", "sim: displays[0].width is not a number"},
      {R"({"displays": [{"rotation": 1.5}]})", "sim: displays[0].rotation is not a whole number"},
      {R"({"displays": [{"primary": 1}]})", "sim: displays[0].primary is not true or false"},
      {R"({"windows": [{"display": 1}]})", "sim: windows[0].id is missing"},
      {R"({"windows": [{"id": 3, "color": 16777216}]})", "sim: windows[0].color is out of range"},
      {R"({"permissions": true})", "sim: permissions is not an object"},
      {R"({"permissions": {"screen_recording": "yes"}})",
       "sim: permissions.screen_recording is not true or false"},
      {R"({"gui_session": "yes"})", "sim: gui_session is not true or false"},
      {R"({"increase_contrast": 1})", "sim: increase_contrast is not true or false"},
      {R"({"person": {"click": "a.b"}})", "sim: person is not a list"},
      {R"({"person": ["a.b"]})", "sim: person[0] is not an object"},
      {R"({"person": [{"timeout_ms": 5}]})", "sim: person[0] has no act"},
      {R"({"person": [{"click": "a.b", "menu": "Disconnect"}]})",
       "sim: person[0] has more than one act"},
      {R"({"person": [{"tap": "a.b"}]})", "sim: person[0] has no act called \"tap\""},
      {R"({"person": [{"click": ""}]})", "sim: person[0].click is not a non-empty text"},
      {R"({"person": [{"type": ["relay.emailField"]}]})",
       "sim: person[0].type is not a list of an ID and a text"},
      {R"({"person": [{"return": false}]})", "sim: person[0].return is not true"},
      {R"({"person": [{"menu_index": -1}]})", "sim: person[0].menu_index is not an index from 0"},
      {R"({"person": [{"quit": true}, {"wait_ms": 1.5}]})",
       "sim: person[1].wait_ms is not a number of milliseconds from 0 to 86400000"},
      {R"({"person": [{"escape": true, "delay_ms": -1}]})",
       "sim: person[0].delay_ms is not a number of milliseconds from 0 to 86400000"},
      {R"({"scene_journal": 3})", "sim: scene_journal is not a text"},
  };
  // The JSON is streamed into each failure message so a failing case can be told apart from the
  // others in the table.
  for (const auto& c : cases) {
    base::Result<Config> config = ParseConfig(c.json);
    ASSERT_FALSE(config.ok()) << c.json;
    EXPECT_EQ(config.error().Text(), c.text) << c.json;
  }
}

// A test that let in a display capture cannot serve leaves none behind.
TEST(SimState, ResetTakesOnlyDisplaysCaptureServes) {
  // AllowUncapturable(true) lets such a display in, yet Reset(config) still keeps only displays
  // that capture serves. So the scale-5 display leaves the list empty.
  State& state = State::Get();
  state.displays().AllowUncapturable(true);
  Config config = DefaultConfig();
  config.Displays[0].Scale = 5;
  state.Reset(config);
  EXPECT_TRUE(state.displays().List().empty());
  // Reset() goes back to the config read at start. In a run without KIV_SIM that is the one
  // default display, which later tests in this process then see.
  state.Reset();
  EXPECT_EQ(state.displays().List().size(), 1u);
}

// Acts keep their file order, and values not given take defaults. The first act's timeout is 30 s,
// and timeout_ms 1000 becomes one second.
TEST(SimConfig, ReadsThePersonsActsAndTheJournal) {
  base::Result<Config> config = ParseConfig(R"({
    "person": [
      {"click": "request.allow", "delay_ms": 250},
      {"type": ["relay.emailField", "bob@example.com"], "timeout_ms": 1000},
      {"menu_index": 3}, {"type_text": ["postit.text", "hi"]}, {"wait_ms": 500}, {"quit": true}
    ],
    "scene_journal": "/tmp/scene.jsonl"
  })");
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->SceneJournal, "/tmp/scene.jsonl");
  ASSERT_EQ(config->Person.size(), 6u);
  const std::vector<PersonAct>& acts = config->Person;
  EXPECT_EQ(acts[0].Verb, "click");
  EXPECT_EQ(acts[0].Target, "request.allow");
  EXPECT_EQ(acts[0].Delay, std::chrono::milliseconds(250));
  EXPECT_EQ(acts[0].Timeout, std::chrono::seconds(30));
  EXPECT_EQ(acts[1].Target, "relay.emailField");
  EXPECT_EQ(acts[1].Text, "bob@example.com");
  EXPECT_EQ(acts[1].Timeout, std::chrono::seconds(1));
  EXPECT_EQ(acts[2].Index, 3u);
  EXPECT_EQ(acts[3].Verb, "type_text");
  EXPECT_EQ(acts[4].WaitFor, std::chrono::milliseconds(500));
  EXPECT_EQ(acts[5].Verb, "quit");
}

// Gives each test its own directory under /tmp, made by mkdtemp in SetUp and removed with rm -rf
// in TearDown.
class SimFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char dir[] = "/tmp/kiv-sim-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The ofstream is a temporary, so the file is flushed and closed before the path is answered and
  // read.
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Runs this test binary's SimEnvChild test in a child with KIV_SIM set to
  // path; answers its exit status.
  int RunChild(const std::string& path, const std::string& expect) {
    // Only the child sets the two variables. It then replaces itself with this same test binary
    // through /proc/self/exe, so State::Get in the new image reads KIV_SIM afresh.
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("KIV_SIM", path.c_str(), 1);
      setenv("KIV_SIM_CHILD_EXPECT", expect.c_str(), 1);
      execl("/proc/self/exe", "child", "--gtest_filter=SimEnvChild.*", nullptr);
      // Reached only when execl fails. _exit skips the atexit handlers and stream flushing copied
      // from the parent, and 127 differs from gtest's 0 or 1.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal answers -1, which a caller's expectation of 0 never accepts.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string dir_;
};

// A file's errors carry the prefix "sim: KIV_SIM file <path>: ". A missing file keeps ErrNotExist
// so callers can test the cause, and a directory is refused with the same prefix. 2 << 20 spaces
// is 2 MiB, past the 1 MiB limit, and gives ErrTooLarge.
TEST_F(SimFile, LoadsAFileAndNamesItInErrors) {
  const std::string good = Write("good.json", R"({"displays": [{"id": 3, "width": 640}]})");
  base::Result<Config> config = LoadConfigFile(good);
  ASSERT_TRUE(config.ok()) << config.error().Text();
  EXPECT_EQ(config->Displays[0].ID, 3u);

  const std::string bad = Write("bad.json", R"({"displays": [{"scale": -1}]})");
  EXPECT_EQ(LoadConfigFile(bad).error().Text(),
            "sim: KIV_SIM file " + bad + ": displays[0].scale is out of range");
  const std::string missing = dir_ + "/missing.json";
  const base::Error gone = LoadConfigFile(missing).error();
  EXPECT_TRUE(gone.Is(base::ErrNotExist()));
  EXPECT_EQ(gone.Text().rfind("sim: KIV_SIM file " + missing + ": ", 0), 0u) << gone.Text();
  const base::Error folder = LoadConfigFile(dir_).error();
  EXPECT_EQ(folder.Text().rfind("sim: KIV_SIM file " + dir_ + ": ", 0), 0u) << folder.Text();
  EXPECT_EQ(
      LoadConfigFile(Write("big.json", std::string(2 << 20, ' '))).error().Is(base::ErrTooLarge()),
      true);
}

// The first child must see display 42 as main, with screen recording denied. The second file's
// displays is a number, so the whole file is refused: the child keeps the defaults (main display
// 1, granted) and reports a load error.
TEST_F(SimFile, ChildProcessReadsKivSim) {
  const std::string file =
      Write("sim.json",
            R"({"displays": [{"id": 42, "width": 1512, "height": 982, "scale": 2}],
          "permissions": {"screen_recording": false}})");
  EXPECT_EQ(RunChild(file, "42 denied"), 0);
  EXPECT_EQ(RunChild(Write("broken.json", "{\"displays\": 1}"), "1 granted refused"), 0);
}

// Runs only as the child of ChildProcessReadsKivSim: checks the state that
// KIV_SIM gave this process against the expectation the parent set.
TEST(SimEnvChild, StateFromFile) {
  // Without the variable this is an ordinary run of the suite, so the test skips rather than check
  // whatever KIV_SIM the outer run has.
  const char* expect = std::getenv("KIV_SIM_CHILD_EXPECT");
  if (expect == nullptr) GTEST_SKIP() << "runs as a child only";
  State& state = State::Get();
  // Builds "<main ID> granted|denied[ refused]" so it can be compared with the text the parent
  // passed, for example "1 granted refused".
  std::string seen = std::to_string(state.displays().MainID());
  seen += state.permissions().ScreenRecording() ? " granted" : " denied";
  if (state.LoadError()) seen += " refused";
  EXPECT_EQ(seen, expect);
}

}  // namespace
}  // namespace kiv::sim
