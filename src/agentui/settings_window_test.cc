// The Settings window on the headless scene, saving through the real menu
// action loop into a real settings file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agentui/headless_test_util.h"
#include "agentui/menu_bar.h"
#include "agentui/native.h"
#include "agentui/option_labels.h"
#include "base/files.h"
#include "base/log.h"
#include "sim/person.h"

namespace kiv::agentui {
namespace {

using sim::MainQueue;
using sim::Scene;
using ::testing::Contains;
using ::testing::HasSubstr;

// IDs of the three checkboxes in the "settings" window; Find looks them up in the scene.
constexpr char kClipboard[] = "settings.textClipboard";
constexpr char kShell[] = "settings.shell";
constexpr char kDoNotDisturb[] = "settings.doNotDisturb";

// Returns a copy of the control, or nullopt when the window or the ID is absent; most callers
// below dereference it directly, which assumes the window was already shown.
std::optional<sim::Control> Find(const std::string& id) {
  std::optional<sim::AppWindow> w = Scene::Get().FindWindow("settings");
  if (!w || w->Find(id) == nullptr) return std::nullopt;
  return *w->Find(id);
}

// "<no window>" makes a check for "Saved." or "" fail instead of matching when the window does not
// exist.
std::string StatusLine() {
  std::optional<sim::Control> c = Find("settings.status");
  return c ? c->Text : "<no window>";
}

// Used as a DrainUntil predicate, so it stays false until the window exists and is shown.
bool Visible() {
  std::optional<sim::AppWindow> w = Scene::Get().FindWindow("settings");
  return w && w->Visible;
}

class SettingsWindowTest : public HeadlessTest {
 protected:
  SettingsWindowTest() {
    // Labels come only for target "mac": text_clipboard and shell get the two checkbox titles the
    // tests expect, and any other key gets an empty label.
    optionLabelHook = [](const std::string& target, const std::string& key) -> std::string {
      if (target != "mac") return "";
      if (key == "text_clipboard") return "Share text clipboard";
      return key == "shell" ? "Shell access" : "";
    };
    // mkdtemp rewrites the X's in place, so the pattern must be a writable array; each test gets
    // its own directory for settings.json.
    char pattern[] = "/tmp/kiv-settings-XXXXXX";
    dir = mkdtemp(pattern);
    path = dir + "/settings.json";
  }
  ~SettingsWindowTest() override {
    // Reset here so the bar is gone before the hook is replaced and the directory removed, because
    // member destruction would only run after this body.
    bar.reset();
    // Puts back a hook that returns an empty label for every key, so later tests do not see these
    // labels.
    optionLabelHook = [](const std::string&, const std::string&) { return std::string(); };
    std::filesystem::remove_all(dir);
  }

  // The "Settings…" line appears only once the main queue has run, hence the drain before choosing
  // it and the drain until the window is visible.
  void Show(macsettings::Store& store) {
    requests = NewRequests([] { return false; });
    bar = ShowStatus(status, store, *requests, "Build 1 · abc", clock);
    ASSERT_TRUE(DrainUntil([] { return Line("Settings…").has_value(); }));
    sim::person::ChooseMenuLine(headless::kStatusItem, "Settings…");
    ASSERT_TRUE(DrainUntil(Visible));
  }

  // Clicks and runs the main queue once: the click, and nothing after it.
  static void Click(const std::string& id) {
    sim::person::Click(id);
    MainQueue::Get().Drain();
  }

  std::string File() { return base::ReadFileLimited(path, 4096).value_or("<none>"); }

  std::string dir;
  std::string path;
  base::LogCapture logs;
  Status status{clock, "1.0"};
  std::unique_ptr<Requests> requests;
  std::unique_ptr<MenuBar> bar;
};

TEST_F(SettingsWindowTest, TheWindowAsBuilt) {
  macsettings::Store store(path, macsettings::Settings{});
  Show(store);
  std::optional<sim::AppWindow> w = Scene::Get().FindWindow("settings");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Title, "Kiv Remote — Settings");
  EXPECT_EQ(w->Frame, (sim::Rect{500, 272.5, 440, 330}));
  EXPECT_TRUE(w->Closable());
  EXPECT_FALSE(w->ReleasedWhenClosed);
  EXPECT_EQ(Scene::Get().KeyWindow(), "settings");
  EXPECT_THAT(Scene::Get().Events(), Contains("activate"));
  EXPECT_EQ(Find(kClipboard)->Text, "Share text clipboard");
  EXPECT_EQ(Find(kShell)->Text, "Shell access");
  EXPECT_EQ(Find(kDoNotDisturb)->Text, "Do not disturb");
  EXPECT_EQ(Find("settings.note")->Text,
            "Clipboard changes apply after reconnecting. Shell access applies to the next shell "
            "session.");
  EXPECT_EQ(Find("settings.build")->Text, "Build 1 · abc");
  // A default Settings holds the values a Store built from Settings{} starts with, so the boxes
  // must show them.
  const macsettings::Settings defaults;
  EXPECT_EQ(Find(kClipboard)->On, defaults.TextClipboard);
  EXPECT_EQ(Find(kShell)->On, defaults.Shell);
  EXPECT_EQ(Find(kDoNotDisturb)->On, defaults.DoNotDisturb);
  EXPECT_EQ(Find("settings.done")->KeyEquivalent, "\r");
}

// Each round flips one box and checks that all three boxes lock while the save is in flight. It
// then waits for "Saved." and expects the file to hold the flipped value; a box that was off, for
// example, gives "\"shell\": true".
TEST_F(SettingsWindowTest, EachCheckboxSavesAtOnce) {
  macsettings::Store store(path, macsettings::Settings{});
  Show(store);
  struct Case {
    const char* box;
    const char* member;
  } cases[] = {{kClipboard, "\"text_clipboard\""},
               {kShell, "\"shell\""},
               {kDoNotDisturb, "\"do_not_disturb\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    const bool was = Find(c.box)->On;
    Click(c.box);
    EXPECT_EQ(StatusLine(), "Saving…");
    EXPECT_FALSE(Find(kClipboard)->Enabled);
    EXPECT_FALSE(Find(kShell)->Enabled);
    EXPECT_FALSE(Find(kDoNotDisturb)->Enabled);
    // The reply comes back through the real action loop, so the test drains until the status
    // changes rather than once.
    ASSERT_TRUE(DrainUntil([] { return StatusLine() == "Saved."; }));
    EXPECT_EQ(Find(c.box)->On, !was);
    EXPECT_TRUE(Find(c.box)->Enabled);
    EXPECT_THAT(File(), HasSubstr(std::string(c.member) + ": " + (was ? "false" : "true")));
  }
  // After the three flips, the store and the boxes must agree.
  const macsettings::Settings now = store.Snapshot();
  EXPECT_EQ(now.TextClipboard, Find(kClipboard)->On);
  EXPECT_EQ(now.Shell, Find(kShell)->On);
  EXPECT_EQ(now.DoNotDisturb, Find(kDoNotDisturb)->On);
  EXPECT_THAT(logs.Lines(), Contains(HasSubstr("[SETTINGS] saved: text clipboard=")));

  // Done by Return; reopening shows no stale "Saved.".
  sim::person::PressReturn();
  // Return fires the Done button's "\r" key equivalent, which orders the window out without
  // releasing it.
  MainQueue::Get().Drain();
  EXPECT_FALSE(Visible());
  sim::person::ChooseMenuLine(headless::kStatusItem, "Settings…");
  ASSERT_TRUE(DrainUntil(Visible));
  // OpenSettings clears the status before showing the window, so the earlier "Saved." is gone.
  EXPECT_EQ(StatusLine(), "");
  EXPECT_EQ(Find(kShell)->On, now.Shell) << "the state stays while closed";
}

// macsettings::Fixed gives a store whose saves fail; the reply carries the old values, and
// applyState sets the box back.
TEST_F(SettingsWindowTest, AStoreThatCannotSaveUndoesTheClick) {
  std::unique_ptr<macsettings::Store> fixed = macsettings::Fixed();
  Show(*fixed);
  ASSERT_FALSE(Find(kShell)->On);
  Click(kShell);
  EXPECT_TRUE(Find(kShell)->On) << "the click shows until the reply";
  ASSERT_TRUE(
      DrainUntil([] { return StatusLine() == "Could not save settings. Please try again."; }));
  EXPECT_FALSE(Find(kShell)->On);
  EXPECT_TRUE(Find(kShell)->Enabled);
  EXPECT_THAT(logs.Lines(), Contains("[SETTINGS] settings cannot be changed"));
}

// A command-line override forces shell off while the file says true. Saving another box must still
// write the file's own shell value.
TEST_F(SettingsWindowTest, AClickOnAnotherBoxKeepsACommandLineOverride) {
  macsettings::Settings saved;
  saved.Shell = true;
  ASSERT_FALSE(base::WriteFileAtomic(path, macsettings::Encode(saved)));
  macsettings::Store store(path, saved);
  macsettings::Overrides off;
  off.Shell = false;
  store.Override(off);
  Show(store);
  ASSERT_FALSE(Find(kShell)->On);

  Click(kClipboard);
  ASSERT_TRUE(DrainUntil([] { return StatusLine() == "Saved."; }));
  EXPECT_FALSE(Find(kShell)->On);
  EXPECT_THAT(File(), HasSubstr("\"shell\": true")) << "the override kept the saved value";

  // The first click turns shell on and the second turns it off. A save through the shell box
  // itself drops the override, so the file then records false.
  Click(kShell);
  ASSERT_TRUE(DrainUntil([] { return StatusLine() == "Saved."; }));
  Click(kShell);
  ASSERT_TRUE(DrainUntil([] { return StatusLine() == "Saved."; }));
  EXPECT_FALSE(store.Snapshot().Shell);
  EXPECT_THAT(File(), HasSubstr("\"shell\": false")) << "the own box dropped the override";
}

// Without the action loop the test reads the queued saves itself.
TEST_F(SettingsWindowTest, TokensGenerationsAndARefusedPush) {
  // The labels and the first update go through the C entry points and take effect only when the
  // main queue drains.
  kiv_settings_labels("Share text clipboard", "Shell access");
  pushSettings(true, false, false, "", "Build 1", 0);
  MainQueue::Get().Drain();
  headless::OpenSettings();
  Click(kShell);
  uint64_t token = 0;
  char* text = nullptr;
  // Action 3 is the checkbox save. The token holds the box bits in bits 0–2 and the generation
  // from bit 3 up: 1 + 2 + (1 << 3) = 11.
  ASSERT_EQ(MenuActions().Wait(&token, &text), 3);
  EXPECT_EQ(token, 1u | 2u | (1u << 3)) << "clipboard on, shell on, generation 1";
  EXPECT_EQ(text, nullptr);

  // Generation 0 no longer matches the stored generation 1, so this reply is dropped and the
  // window stays busy.
  pushSettings(true, false, false, "Saved.", "Build 1", 0);  // the start-up reply, late
  MainQueue::Get().Drain();
  EXPECT_EQ(StatusLine(), "Saving…");
  EXPECT_FALSE(Find(kShell)->Enabled);
  // checkboxClicked returns at once while busy, so the box neither toggles nor pushes.
  Click(kDoNotDisturb);
  EXPECT_EQ(MenuActions().Count(), 0) << "nothing while busy";

  pushSettings(true, true, false, "Saved.", "Build 1", 1);
  MainQueue::Get().Drain();
  EXPECT_EQ(StatusLine(), "Saved.");
  EXPECT_TRUE(Find(kShell)->On);

  // Fills every ring slot so that the next Push is refused.
  for (int i = 0; i < ActionRing::kSlots; ++i) ASSERT_TRUE(MenuActions().Push(0, 0, nullptr));
  // The refused push sets the busy status and beeps. applyState then resets the box to the stored
  // false and re-enables it, since busy was never set.
  Click(kDoNotDisturb);
  EXPECT_EQ(StatusLine(), "Settings queue is busy. Please try again.");
  EXPECT_THAT(Scene::Get().Events(), Contains("beep"));
  EXPECT_FALSE(Find(kDoNotDisturb)->On) << "the click is put back";
  EXPECT_TRUE(Find(kDoNotDisturb)->Enabled);

  // Empties the ring; the generation is still 1, because a refused push never stores its next
  // value.
  MenuActions().Reset();
  Click(kDoNotDisturb);
  ASSERT_EQ(MenuActions().Wait(&token, &text), 3);
  // 1 + 2 + 4 + (2 << 3) = 23.
  EXPECT_EQ(token, 1u | 2u | 4u | (2u << 3)) << "the refused push took no generation";
}

}  // namespace
}  // namespace kiv::agentui
