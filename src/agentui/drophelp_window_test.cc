/*
 * Drives the drop-help window through a simulated scene and checks what it shows. Each test feeds
 * records to the model or to the C entry points, then drains the main queue so the queued UI work
 * runs, then reads controls, menus and events back from the scene. Small helpers flatten the scene
 * into strings: "<hidden>" stands for a control the window does not show, and "-" stands for a
 * menu separator, so expectations compare plain text. Answers that arrive on another thread, such
 * as a question's reply or a button callback, are polled with Eventually. The fixture's clock is
 * advanced to fire timed changes such as the copy title and the retried end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "agentui/drophelp.h"
#include "agentui/drophelp_ring.h"
#include "agentui/drophelp_test_util.h"
#include "base/context.h"
#include "buildinfo/buildinfo.h"
#include "sim/pasteboard.h"
#include "sim/person.h"

namespace kiv::agentui {
namespace {

using namespace std::chrono_literals;
using headless::kDrophelpItem;
using headless::kDrophelpWindow;
using sim::MainQueue;
using sim::Scene;
using ::testing::Contains;
using ::testing::ElementsAre;

// A missing window yields a default-constructed one, so callers can read fields without checking
// for absence first.
sim::AppWindow Window() {
  return Scene::Get().FindWindow(kDrophelpWindow).value_or(sim::AppWindow{});
}

// The control with that name, if the window shows it.
std::optional<sim::Control> Shown(const std::string& name) {
  sim::AppWindow w = Window();
  // Controls are named with the "drophelp." prefix, the same names the person helpers click.
  const sim::Control* c = w.Find("drophelp." + name);
  // The control is copied out because c points into w, a local copy that dies when this function
  // returns.
  return c ? std::optional<sim::Control>(*c) : std::nullopt;
}

std::string TextOf(const std::string& name) {
  std::optional<sim::Control> c = Shown(name);
  return c ? c->Text : "<hidden>";
}

// Returns an empty list when the status item is absent, so expectations on it fail instead of
// crashing.
std::vector<std::string> MenuTitles() {
  std::vector<std::string> titles;
  std::optional<sim::StatusItem> item = Scene::Get().FindStatusItem(kDrophelpItem);
  if (!item) return titles;
  for (const sim::MenuLine& l : item->Menu) titles.push_back(l.Separator ? "-" : l.Title);
  return titles;
}

// Counts exact matches in the scene's event log, letting tests prove the window was fronted or
// restored a given number of times.
long CountEvents(const std::string& event) {
  std::vector<std::string> events = Scene::Get().Events();
  return std::count(events.begin(), events.end(), event);
}

TEST_F(DrophelpTest, TheFirstRecordBuildsTheWindowStatusItemAndMenus) {
  // The first drain runs the UI work queued by the fixture's first record, which builds the
  // window, the status item and both menus.
  MainQueue::Get().Drain();
  sim::AppWindow w = Window();
  EXPECT_TRUE(w.Visible);
  EXPECT_EQ(Scene::Get().KeyWindow(), kDrophelpWindow);
  EXPECT_EQ(w.Title, "Kiv Remote Drophelp " + buildinfo::Display());
  EXPECT_EQ(w.Frame.Width, 368);
  EXPECT_FALSE(w.ReleasedWhenClosed);
  EXPECT_THAT(w.Style, Contains("miniaturizable"));
  EXPECT_EQ(TextOf("logo"), "Zav::Lab");
  EXPECT_EQ(Shown("logo")->Frame.Width, 185.5);
  EXPECT_EQ(TextOf("id"), "Getting the Kiv ID…");
  EXPECT_FALSE(Shown("copy")->Enabled);
  EXPECT_EQ(TextOf("relay"), "Connecting to the support server…");
  EXPECT_EQ(Shown("relay")->Color, "secondary");
  // The problem, question and session areas stay hidden until a relay problem, a question or a
  // session exists.
  EXPECT_EQ(TextOf("problem"), "<hidden>");
  EXPECT_EQ(TextOf("ask"), "<hidden>");
  EXPECT_EQ(TextOf("session"), "<hidden>");
  EXPECT_EQ(TextOf("idle"), "You will be asked first,\nno one can connect without your consent.");
  EXPECT_EQ(TextOf("screen"), "Screen Recording: checking…");
  EXPECT_EQ(TextOf("screenIcon"), "questionmark.circle");
  EXPECT_EQ(TextOf("access"), "Accessibility: checking…");
  EXPECT_THAT(MenuTitles(),
              ElementsAre("Getting the Kiv ID…", "Show Drophelp", "-", "End Drophelp"));
  std::optional<sim::StatusItem> item = Scene::Get().FindStatusItem(kDrophelpItem);
  EXPECT_TRUE(item->Image.Template);
  EXPECT_EQ(item->Tooltip, "Kiv Remote Drophelp");
  std::optional<sim::Application> app = Scene::Get().App();
  ASSERT_TRUE(app);
  EXPECT_TRUE(app->Regular);
  std::vector<std::string> main;
  // Each line is title, a space, then its key equivalent, so lines without a shortcut end in a
  // trailing space.
  for (const sim::MenuLine& l : app->MainMenu)
    main.push_back(l.Separator ? "-" : l.Title + " " + l.KeyEquivalent);
  EXPECT_THAT(main, ElementsAre("Kiv Remote Drophelp ", "Hide Kiv Remote Drophelp cmd-h", "-",
                                "Quit Kiv Remote Drophelp cmd-q", "Edit ", "Copy cmd-c",
                                "Select All cmd-a"));
  // The window fits its stack, its top edge kept.
  model->SetKivID("123 456 789");
  // The snapshot is taken before either record is drained, so it shows the window without
  // permission rows.
  const sim::AppWindow before = Window();
  model->SetPermissions(false, false);
  MainQueue::Get().Drain();
  EXPECT_EQ(TextOf("id"), "123 456 789");
  EXPECT_THAT(MenuTitles(), Contains("Kiv ID 123 456 789"));
  EXPECT_GT(Window().Frame.Height, before.Frame.Height);
  // The sum Y plus Height stays equal while the height grows, so Y drops by exactly the height
  // gained.
  EXPECT_DOUBLE_EQ(Window().Frame.Y + Window().Frame.Height, before.Frame.Y + before.Frame.Height);
}

TEST_F(DrophelpSceneTest, WithoutAGuiSessionNothingIsPrepared) {
  // This resets to the default configuration, which this test treats as having no GUI session.
  // After that, prepare returns 0 and no application object is created.
  sim::State::Get().Reset(sim::DefaultConfig());
  ResetHeadless();
  EXPECT_EQ(kiv_dh_prepare(), 0);
  EXPECT_FALSE(Scene::Get().App());
}

TEST_F(DrophelpSceneTest, WithoutALogoTheWindowShowsTheDrawnMark) {
  const uint8_t pixel[4] = {1, 2, 3, 255};
  // A null pixel buffer, a zero width and a negative height are all passed, and the expectations
  // below show none of them installs a logo.
  kiv_dh_set_logo(nullptr, 10, 10);
  kiv_dh_set_logo(pixel, 0, 1);
  kiv_dh_set_logo(pixel, 1, -1);
  // An all-zero state record is enough for the first update to build the window.
  kiv_dh_state state{};
  kiv_dh_update(&state);
  MainQueue::Get().Drain();
  EXPECT_EQ(TextOf("logo"), "Kiv Remote Drophelp");
  EXPECT_EQ(Shown("logo")->Frame.Width, 44.8);
  // With no logo, the title carries no build suffix, unlike the full title checked in the first
  // test.
  EXPECT_EQ(Window().Title, "Kiv Remote Drophelp");
}

TEST_F(DrophelpTest, AQuestionComesForwardOnceFloatsAndEscapeDenies) {
  MainQueue::Get().Drain();
  sim::person::Miniaturize(kDrophelpWindow);
  MainQueue::Get().Drain();
  ASSERT_TRUE(Window().Miniaturized);
  // Ask blocks until the question is answered, so it runs on its own thread while this thread
  // drains the main queue.
  auto asked = std::async(std::launch::async, [this] {
    return model->Ask(base::Context::Background(), "ann@example.com", "Ann's PC");
  });
  ASSERT_TRUE(Eventually([] { return Shown("ask").has_value(); }));
  sim::AppWindow w = Window();
  EXPECT_FALSE(w.Miniaturized);
  EXPECT_TRUE(w.Visible);
  EXPECT_TRUE(w.Floating);
  EXPECT_EQ(w.Level, 3);
  EXPECT_EQ(Scene::Get().KeyWindow(), kDrophelpWindow);
  EXPECT_EQ(TextOf("ask"), "ann@example.com wants to connect");
  EXPECT_EQ(TextOf("askDetail"), "Ann's PC");
  EXPECT_EQ(TextOf("idle"), "<hidden>");
  // Attention is requested, and the window is restored from the Dock, once each for this question.
  EXPECT_EQ(Scene::Get().App()->AttentionRequests, 1);
  EXPECT_EQ(CountEvents("deminiaturize drophelp"), 1);
  // Remembered so the next block can show that later records do not bring the window forward
  // again.
  const long fronts = CountEvents("front drophelp");

  // Later records for the same question leave the window where it is.
  sim::person::Miniaturize(kDrophelpWindow);
  model->SetPermissions(true, true);
  model->SetRelayState("relay.example.com", true, "");
  MainQueue::Get().Drain();
  EXPECT_TRUE(Window().Miniaturized);
  EXPECT_EQ(CountEvents("front drophelp"), fronts);
  EXPECT_EQ(Scene::Get().App()->AttentionRequests, 1);

  // A Dock click still restores the window even though records no longer do.
  sim::person::ClickDockIcon();
  MainQueue::Get().Drain();
  EXPECT_FALSE(Window().Miniaturized);
  EXPECT_EQ(Scene::Get().KeyWindow(), kDrophelpWindow);
  sim::person::PressEscape();
  MainQueue::Get().Drain();
  // get joins the asking thread; Escape must have answered with Deny rather than an error.
  base::Result<Consent> got = asked.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Consent::Deny);
  ASSERT_TRUE(Eventually([] { return !Shown("ask"); }));
  // Once answered, the window drops its floating state and returns to the normal level.
  EXPECT_FALSE(Window().Floating);
  EXPECT_EQ(Window().Level, 0);
}

TEST_F(DrophelpTest, TheRelayLineAndTheSentenceItHides) {
  // state is the model's sentence, relay is the expected relay line, and color is its expected
  // colour.
  struct Case {
    std::string server;
    bool connected;
    std::string problem;
    std::string state;
    std::string relay;
    std::string color;
    std::string below;  // the problem line
  };
  const std::string ended = "Session ended by relay admin. Drophelp closes.";
  // With no server, the relay line shows the state sentence itself. With a server, a state
  // sentence other than the connecting one moves to the problem line, unless a problem text takes
  // that place. For example, a failing server with "refused" and the ended sentence shows
  // "refused" below, not the sentence.
  const Case cases[] = {
      {"", false, "", "Connecting to the support server…", "Connecting to the support server…",
       "secondary", "<hidden>"},
      {"", false, "", ended, ended, "secondary", "<hidden>"},
      {"relay.example.com", true, "", "Connecting to the support server…",
       "● Connected to relay.example.com", "accent", "<hidden>"},
      {"relay.example.com", false, "dial tcp: i/o timeout", "Connecting to the support server…",
       "● Cannot reach relay.example.com · trying again", "problem", "dial tcp: i/o timeout"},
      {"relay.example.com", false, "", "Connecting to the support server…",
       "● Connecting to relay.example.com…", "secondary", "<hidden>"},
      {"relay.example.com", true, "", ended, "● Connected to relay.example.com", "accent", ended},
      {"relay.example.com", false, "", ended, "● Connecting to relay.example.com…", "secondary",
       ended},
      {"relay.example.com", false, "refused", ended,
       "● Cannot reach relay.example.com · trying again", "problem", "refused"},
  };
  // Every case sets both the relay and the state, so no case depends on the one before it.
  for (const Case& c : cases) {
    model->SetRelayState(c.server, c.connected, c.problem);
    model->SetState(c.state);
    MainQueue::Get().Drain();
    EXPECT_EQ(TextOf("relay"), c.relay) << c.relay << " / " << c.state;
    EXPECT_EQ(Shown("relay")->Color, c.color) << c.relay;
    EXPECT_EQ(TextOf("problem"), c.below) << c.relay << " / " << c.state;
    if (c.below != "<hidden>") {
      // 1.6 pt below the relay line.
      EXPECT_NEAR(
          Shown("relay")->Frame.Y - (Shown("problem")->Frame.Y + Shown("problem")->Frame.Height),
          1.6, 1e-9);
      EXPECT_EQ(Shown("problem")->Color, "secondary");
    }
  }
}

TEST_F(DrophelpTest, CopyTwiceWithinTwoSecondsReadsCopyTwoSecondsAfterTheSecond) {
  MainQueue::Get().Drain();
  // The pasteboard is reset so the write count below counts only this test's clicks.
  sim::Pasteboard::General().Reset();
  sim::person::Click("drophelp.copy");
  MainQueue::Get().Drain();
  EXPECT_EQ(sim::Pasteboard::General().Writes(), 0);  // disabled without an ID
  model->SetKivID("123 456 789");
  MainQueue::Get().Drain();
  sim::person::Click("drophelp.copy");
  MainQueue::Get().Drain();
  EXPECT_EQ(TextOf("copy"), "Copied");
  EXPECT_EQ(sim::Pasteboard::General().String(), "123 456 789");
  // Timeline: the first click at 0s, the second at 1s, a record at 2.5s, then at 3s the title
  // returns to Copy, two seconds after the second click.
  clock.Advance(1s);
  sim::person::Click("drophelp.copy");
  MainQueue::Get().Drain();
  clock.Advance(1500ms);
  model->SetPermissions(true, true);  // a record meanwhile keeps the title
  MainQueue::Get().Drain();
  EXPECT_EQ(TextOf("copy"), "Copied");
  clock.Advance(500ms);
  MainQueue::Get().Drain();
  EXPECT_EQ(TextOf("copy"), "Copy");
  // Two writes: the click made before an ID existed wrote nothing.
  EXPECT_EQ(sim::Pasteboard::General().Writes(), 2);
}

TEST_F(DrophelpTest, PermissionRowsAndTheirButtons) {
  std::atomic<int> screen{0}, access{0}, reopen{0};
  // The actions are screen settings, accessibility settings and reopen. An empty reopen action
  // keeps the reopen button out.
  model->SetActions({[&] { ++screen; }, [&] { ++access; }, {}});
  // The first flag is screen recording and the second is accessibility, as the rows below show.
  model->SetPermissions(false, true);
  MainQueue::Get().Drain();
  // Not run from a bundle: the warning, "Open Settings…" and the help note,
  // but no "Reopen Drophelp".
  EXPECT_EQ(TextOf("screen"),
            "Screen Recording: not allowed — your supporter cannot see the screen");
  EXPECT_EQ(TextOf("screenIcon"), "exclamationmark.triangle.fill");
  EXPECT_EQ(Shown("screenIcon")->Color, "systemOrange");
  EXPECT_EQ(TextOf("screenSettings"), "Open Settings…");
  EXPECT_THAT(TextOf("screenHelp"),
              ::testing::StartsWith("Your supporter needs this to see the screen."));
  EXPECT_EQ(TextOf("reopen"), "<hidden>");
  EXPECT_EQ(TextOf("access"), "Accessibility: allowed (used only after you allow control)");
  EXPECT_EQ(Shown("accessIcon")->Color, "accent");
  EXPECT_EQ(TextOf("accessSettings"), "<hidden>");
  EXPECT_EQ(TextOf("accessHelp"), "<hidden>");
  sim::person::Click("drophelp.screenSettings");
  MainQueue::Get().Drain();
  // Button callbacks may run off this thread, hence the atomic counters and the polling.
  ASSERT_TRUE(Eventually([&] { return screen == 1; }));

  model->SetActions({[&] { ++screen; }, [&] { ++access; }, [&] { ++reopen; }});
  // Once a reopen action exists and screen recording is still denied, the reopen button appears.
  model->SetPermissions(false, false);
  MainQueue::Get().Drain();
  EXPECT_EQ(TextOf("reopen"), "Reopen Drophelp");
  EXPECT_EQ(TextOf("access"), "Accessibility: not allowed — needed only if you allow control");
  sim::person::Click("drophelp.reopen");
  sim::person::Click("drophelp.accessSettings");
  MainQueue::Get().Drain();
  ASSERT_TRUE(Eventually([&] { return reopen == 1 && access == 1; }));
  model->SetPermissions(true, false);
  MainQueue::Get().Drain();
  // Allowing screen recording hides reopen even though its action is still set.
  EXPECT_EQ(TextOf("reopen"), "<hidden>");

  // Indexes 1 and 2 open the screen recording pane and the accessibility pane, recorded by the
  // headless layer in call order.
  model->OpenSettings(1);
  model->OpenSettings(2);
  MainQueue::Get().Drain();
  EXPECT_THAT(
      headless::OpenedURLs(),
      ElementsAre("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture",
                  "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
}

TEST_F(DrophelpTest, TheSessionBoxAndTheStatusMenu) {
  std::atomic<int> grants{0}, ends{0};
  // Connected returns a release function. The session box outlives the end callback and disappears
  // only once release is called.
  Drophelp::ReleaseFunc release = model->Connected(
      "ann@example.com", true, [&] { ++grants; }, [&] { ++ends; });
  MainQueue::Get().Drain();
  EXPECT_EQ(TextOf("session"), "Connected: ann@example.com");
  EXPECT_EQ(TextOf("mode"), "can see this Mac (no control)");
  EXPECT_EQ(TextOf("grant"), "Allow control");
  EXPECT_EQ(TextOf("idle"), "<hidden>");
  EXPECT_THAT(MenuTitles(), Contains("End session"));
  std::optional<sim::StatusItem> item = Scene::Get().FindStatusItem(kDrophelpItem);
  // While a supporter is connected, the status image stops being a template image and gains a
  // description.
  EXPECT_FALSE(item->Image.Template);
  EXPECT_EQ(item->Image.Description, "Kiv Remote Drophelp: supporter connected");
  sim::person::Click("drophelp.grant");
  // After control is granted, the grant button is removed and the mode line changes.
  ASSERT_TRUE(Eventually([&] { return grants == 1 && !Shown("grant"); }));
  EXPECT_EQ(TextOf("mode"), "can see and control this Mac");
  sim::person::ChooseMenuLine(kDrophelpItem, "End session");
  ASSERT_TRUE(Eventually([&] { return ends == 1; }));
  // Release restores the idle window, the status menu and the template image.
  release();
  MainQueue::Get().Drain();
  EXPECT_EQ(TextOf("session"), "<hidden>");
  EXPECT_THAT(MenuTitles(), ::testing::Not(Contains("End session")));
  EXPECT_TRUE(Scene::Get().FindStatusItem(kDrophelpItem)->Image.Template);
}

TEST_F(DrophelpTest, QuitEndsThroughTheModelAndIsAnsweredLater) {
  MainQueue::Get().Drain();
  sim::person::Quit();
  MainQueue::Get().Drain();
  // Quit is routed through the model, and the application answers terminate later instead of
  // terminating at once.
  ASSERT_TRUE(Eventually([this] { return Quits() == 1; }));
  EXPECT_EQ(CountEvents("terminate later"), 1);
  EXPECT_THAT(Logged(),
              ElementsAre("[DROPHELP] ending: Quit (menu, Dock, logout or System Settings)"));
  EXPECT_TRUE(model->Closed());
  // Later requests to end push nothing more.
  sim::person::Close(kDrophelpWindow);
  sim::person::ChooseMenuLine(kDrophelpItem, "End Drophelp");
  MainQueue::Get().Drain();
  // After the model is closed, closing the window or choosing End Drophelp queues no further
  // action.
  EXPECT_EQ(DrophelpActionQueue().Count(), 0);
  EXPECT_EQ(Quits(), 1);
}

TEST_F(DrophelpSceneTest, AFullQueueDelaysTheEndButNeverLosesIt) {
  kiv_dh_state state{};
  kiv_dh_update(&state);
  MainQueue::Get().Drain();
  // Every slot is filled with action 9, so the end caused by close and quit cannot be pushed yet.
  for (int i = 0; i < DrophelpRing::kSlots; ++i) ASSERT_TRUE(DrophelpActionQueue().Push(9, 0));
  sim::person::Close(kDrophelpWindow);
  sim::person::Quit();
  MainQueue::Get().Drain();
  // The window is ordered out at once even though the end is still waiting for room.
  EXPECT_FALSE(Window().Visible);
  EXPECT_EQ(DrophelpActionQueue().Count(), DrophelpRing::kSlots);
  uint64_t id = 0;
  // Taking one record frees a slot. The 100 ms advance then lets the retried end fill it.
  ASSERT_EQ(kiv_dh_wait(&id), 9);
  clock.Advance(100ms);
  MainQueue::Get().Drain();
  std::vector<std::pair<int32_t, uint64_t>> ends;
  // Draining yields the remaining 9s plus one end, whose id must be 1.
  while (DrophelpActionQueue().Count() > 0) {
    const int32_t action = kiv_dh_wait(&id);
    if (action == kDrophelpEnd) ends.emplace_back(action, id);
  }
  clock.Advance(1s);
  MainQueue::Get().Drain();
  // A further second queues nothing, so the end was pushed exactly once.
  EXPECT_EQ(DrophelpActionQueue().Count(), 0);
  EXPECT_THAT(ends, ElementsAre(std::make_pair(kDrophelpEnd, uint64_t{1})));
}

TEST_F(DrophelpSceneTest, IncreasedContrastDrawsSecondaryTextsInTheTextColour) {
  // With increased contrast, secondary texts use the text colour instead of the secondary colour.
  headless::SetIncreaseContrast(true);
  kiv_dh_state state{};
  kiv_dh_update(&state);
  MainQueue::Get().Drain();
  EXPECT_EQ(Shown("relay")->Color, "text");
  EXPECT_EQ(Shown("separator")->Color, "text");
  EXPECT_EQ(Shown("closing")->Color, "text");
}

TEST_F(DrophelpTest, EndDrophelpAndShowDrophelp) {
  MainQueue::Get().Drain();
  sim::person::Miniaturize(kDrophelpWindow);
  // Show Drophelp restores the window from the Dock and makes it key.
  sim::person::ChooseMenuLine(kDrophelpItem, "Show Drophelp");
  MainQueue::Get().Drain();
  EXPECT_FALSE(Window().Miniaturized);
  EXPECT_EQ(Scene::Get().KeyWindow(), kDrophelpWindow);
  // The end button quits through the model and logs its own reason.
  sim::person::Click("drophelp.end");
  ASSERT_TRUE(Eventually([this] { return Quits() == 1; }));
  EXPECT_THAT(Logged(), ElementsAre("[DROPHELP] ending: End Drophelp"));
}

TEST_F(DrophelpTest, ClosingTheWindowEndsDrophelp) {
  MainQueue::Get().Drain();
  sim::person::Close(kDrophelpWindow);
  ASSERT_TRUE(Eventually([this] { return Quits() == 1; }));
  EXPECT_THAT(Logged(), ElementsAre("[DROPHELP] ending: the window was closed"));
  // The window is kept, only ordered out.
  EXPECT_TRUE(Scene::Get().FindWindow(kDrophelpWindow).has_value());
  EXPECT_FALSE(Window().Visible);
}

}  // namespace
}  // namespace kiv::agentui
