/*
 * Checks the Mac presentation host against the simulated window server, power assertions and
 * console. The helpers for presenter keys and rights, screen numbers, assertions and visibility
 * are called directly. Whole presentations then run through a player on a fake clock, observed
 * through viewer statuses, open panels and held assertions. Each test gets a fresh Host fixture,
 * whose destructor drops the viewers, destroys the player inside ServeWhile, expects no overlay
 * users left, and resets every simulator and the exclusion hook.
 */
#include "agent/presentation_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/test_main_queue.h"
#include "base/log.h"
#include "overlay/exclusion.h"
#include "overlay/service.h"
#include "player/test_pictures.h"
#include "player/test_viewer.h"
#include "agent/test_grant.h"
#include "relay/ai_grant.h"
#include "sim/power.h"
#include "sim/state.h"
#include "sim/window_server.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;

using viewer = player::testing::presentationViewer;

// A show of a 64 by 48 PNG; screen 0 lets the viewers' choice, else the first output, pick the
// display.
proto::AIPresentation Show(uint64_t id, uint8_t screen = 0) {
  proto::AIPresentation m;
  m.Operation = "show";
  m.ID = id;
  m.Screen = screen;
  m.Name = "photo.png";
  m.Data = player::testing::MakePng(64, 48);
  return m;
}

// A 1440 by 900 display whose left edge is at x, so a second screen at 1440 sits just right of the
// first.
sim::Display Screen(uint32_t id, double x, bool primary) {
  sim::Display d;
  d.ID = id;
  d.X = x;
  d.Width = 1440;
  d.Height = 900;
  d.ModeWidth = 1440;
  d.ModeHeight = 900;
  d.Primary = primary;
  return d;
}

// A simulated Mac with a GUI session and the given displays (one by
// default), overlay windows kept out of capture, every power assertion
// granted, the console unlocked, and a player on a fake clock whose host
// knows the fixture's screen registry.
class Host : public ::testing::Test {
 protected:
  Host() { Reset({Screen(1, 0, true)}); }
  ~Host() override {
    // Viewers go first, then the player is destroyed within ServeWhile; only after that can
    // overlay::Users be expected back at zero.
    a.reset();
    b.reset();
    ServeWhile([this] { player_.reset(); });
    EXPECT_EQ(overlay::Users(), 0);
    overlay::excludeHook = {};
    sim::Power::Get().Reset();
    sim::Console::Get().Reset();
    sim::State::Get().Reset(sim::DefaultConfig());
    sim::WindowServer::Get().Reset();
  }

  // Static so a test can swap the displays midway; the exclusion hook always succeeds, so keeping
  // panels out of capture never fails an open.
  static void Reset(std::vector<sim::Display> displays) {
    sim::Config config = sim::DefaultConfig();
    config.GuiSession = true;
    config.Displays = std::move(displays);
    sim::State::Get().Reset(config);
    sim::WindowServer::Get().Reset();
    sim::Power::Get().Reset();
    sim::Console::Get().Reset();
    overlay::excludeHook = [](const std::vector<uint32_t>&) { return base::Error(); };
  }

  base::Error Handle(viewer& v, const proto::AIPresentation& m) {
    return player_->Handle(v.session, macPresenter(*v.session), host_, m);
  }

  static size_t Held() { return sim::Power::Get().Held().size(); }
  static std::vector<sim::WindowServer::Panel> Panels() { return sim::WindowServer::Get().Panels(); }

  // Shows a picture from v and waits for its "ready" and "shown".
  void MustShow(viewer& v, const proto::AIPresentation& m) {
    ASSERT_FALSE(Handle(v, m));
    ASSERT_EQ(v.nextStatus(), "ready");
    ASSERT_EQ(v.nextStatus(), "shown");
  }

  // Stops v's presentation id and waits for its final answer.
  void MustStop(viewer& v, uint64_t id) {
    proto::AIPresentation stop;
    stop.Operation = "stop";
    stop.ID = id;
    ASSERT_FALSE(Handle(v, stop));
    ASSERT_EQ(v.nextStatus(), "stopped");
  }

  base::LogCapture log;
  base::FakeClock clock;
  macScreens screens;
  // The host and player take the fake clock, declared above them so it exists first; their timers
  // move only when a test advances it.
  std::shared_ptr<macHost> host_ = std::make_shared<macHost>(&screens, clock);
  std::unique_ptr<player::Player> player_ = std::make_unique<player::Player>("macOS", clock);
  std::unique_ptr<viewer> a = std::make_unique<viewer>();
  std::unique_ptr<viewer> b = std::make_unique<viewer>();
};

TEST_F(Host, PresenterKeysNamesAndRights) {
  transport::Session& s = *a->session;
  s.ClientHello.Username = "  ann  ";
  EXPECT_EQ(presenter(s), (std::pair<std::string, std::string>{})) << "no identity, no name either";
  player::Presenter who = macPresenter(s);
  EXPECT_TRUE(who.Assist);
  EXPECT_FALSE(who.EvenViewOnly);

  // The padded username "  ann  " comes back as "ann" once the fingerprint gives a key.
  s.ViewerFingerprint = "ab12";
  EXPECT_EQ(presenter(s), (std::pair<std::string, std::string>{"key:ab12", "ann"}));
  s.ViewerEmail = "Ann@Example.COM";
  EXPECT_EQ(presenter(s).first, "relay:ann@example.com") << "the e-mail wins over the fingerprint";

  // An AI grant takes over both key and name from the e-mail, and Picture alone grants no Assist.
  s.AI = TestGrant(relay::AIGrant::Picture);
  EXPECT_EQ(presenter(s), (std::pair<std::string, std::string>{"ai:bot@example.com", "Bot"}));
  who = macPresenter(s);
  EXPECT_FALSE(who.Assist);
  EXPECT_TRUE(who.EvenViewOnly);
  s.AI = TestGrant(relay::AIGrant::Picture | relay::AIGrant::Assist);
  EXPECT_TRUE(macPresenter(s).Assist);
}

TEST_F(Host, ScreenNumbersNameDisplays) {
  Reset({Screen(1, 0, true), Screen(2, 1440, false)});
  // Nobody has joined or selected, so the choice is empty and screen 0 takes the first output,
  // display 1.
  EXPECT_EQ(presentationDisplay(screens, 0).value(), 1u) << "no choice: the first output";
  EXPECT_EQ(presentationDisplay(screens, 1).value(), 1u);
  EXPECT_EQ(presentationDisplay(screens, 2).value(), 2u);
  auto beyond = presentationDisplay(screens, 3);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().Text(), kScreenUnavailable);

  // Selecting "2" makes the chosen name "2", which displayID reads as display 2; explicit screen
  // numbers still ignore the choice.
  auto leave = screens.Join();
  ASSERT_TRUE(screens.Select("2"));
  EXPECT_EQ(presentationDisplay(screens, 0).value(), 2u) << "screen 0 follows the viewers' choice";
  EXPECT_EQ(presentationDisplay(screens, 1).value(), 1u);
  leave();

  // With no outputs even screen 0 fails, through the empty check rather than front().
  Reset({});
  auto none = presentationDisplay(screens, 0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), kScreenUnavailable);
}

TEST_F(Host, ARefusedAssertionHoldsNothing) {
  // Each kind is refused in turn; when the second is refused, the first, already taken, must be
  // given back.
  for (const char* kind : {sim::kUserIsActive, sim::kPreventUserIdleDisplaySleep}) {
    SCOPED_TRACE(kind);
    sim::Power::Get().Reset();
    sim::Power::Get().Refuse(kind, sim::kBadArgument);
    auto woken = wakeMacDisplay();
    ASSERT_FALSE(woken.ok());
    EXPECT_EQ(woken.error().Text(), kDisplayNotWoken);
    EXPECT_EQ(Held(), 0u);
  }
  sim::Power::Get().Reset();
  auto woken = wakeMacDisplay();
  ASSERT_TRUE(woken.ok());
  const std::vector<sim::Power::Assertion> held = sim::Power::Get().Held();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0], (sim::Power::Assertion{sim::kUserIsActive, "Kiv Remote Player", 255}));
  EXPECT_EQ(held[1], (sim::Power::Assertion{sim::kPreventUserIdleDisplaySleep, "Kiv Remote Player", 255}));
  (*woken)();
  EXPECT_EQ(Held(), 0u);
}

TEST_F(Host, VisibilityOfADisplay) {
  struct Case {
    const char* what;
    bool gui, locked, onConsole, online, asleep;
    bool visible;
    std::string err;
  };
  // Without a GUI session, on another user's console, or locked, the console is not visible and
  // all three give kScreenLocked; offline and asleep give no error.
  const std::vector<Case> cases = {
      {"awake and unlocked", true, false, true, true, false, true, ""},
      {"locked", true, true, true, true, false, false, kScreenLocked},
      {"another user's console", true, false, false, true, false, false, kScreenLocked},
      {"no login session", false, false, true, true, false, false, kScreenLocked},
      {"offline", true, false, true, false, false, false, ""},
      {"asleep", true, false, true, true, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Config config = sim::DefaultConfig();
    config.GuiSession = c.gui;
    sim::State::Get().Reset(config);
    sim::Console::Get().SetLocked(c.locked);
    sim::Console::Get().SetOnConsole(c.onConsole);
    sim::Power::Get().Reset();
    sim::Power::Get().SetOnline(1, c.online);
    sim::Power::Get().SetAsleep(1, c.asleep);
    const player::Visibility v = macDisplayVisible(1);
    EXPECT_EQ(v.Visible, c.visible);
    EXPECT_EQ(v.Err ? v.Err.Text() : "", c.err);
  }
  EXPECT_FALSE(macDisplayVisible(9).Visible) << "a display the Mac lacks";
}

TEST_F(Host, ViewersWithoutIdentityOrAssistAreRefused) {
  const std::string refusal = "error Presentation requires Assist access and a verified viewer identity.";
  ASSERT_FALSE(Handle(*a, Show(1)));
  EXPECT_EQ(a->nextStatus(), refusal) << "neither e-mail nor fingerprint";

  a->session->AI = TestGrant(relay::AIGrant::Picture);
  ASSERT_FALSE(Handle(*a, Show(2)));
  EXPECT_EQ(a->nextStatus(), refusal) << "an AI grant without Assist";

  b->session->ViewerFingerprint = "ab12";
  b->session->SetViewOnly(true);
  ASSERT_FALSE(Handle(*b, Show(3)));
  EXPECT_EQ(b->nextStatus(), refusal) << "a person's view-only session";
  // All three refusals come before any window opens, so no assertion is held.
  EXPECT_EQ(Held(), 0u);
}

TEST_F(Host, AScreenBeyondTheDisplaysIsUnavailable) {
  a->session->ViewerFingerprint = "ab12";
  // Screen 2 with one display fails in presentationDisplay, before the wake and the window, so
  // neither assertions nor overlay users remain.
  ASSERT_FALSE(Handle(*a, Show(1, 2)));
  EXPECT_EQ(a->nextStatus(), "error The selected screen is unavailable.");
  EXPECT_EQ(Held(), 0u);
  EXPECT_EQ(overlay::Users(), 0);
}

TEST_F(Host, OneRelayViewerOnTwoSessionsHasOneWindowAtATime) {
  a->session->ViewerEmail = "Ann@Example.COM";
  b->session->ViewerEmail = "ann@EXAMPLE.com";
  // The e-mails differ only in case, so both lower to one key and count as one presenter.
  EXPECT_EQ(macPresenter(*a->session).Key, macPresenter(*b->session).Key);
  ServeWhile([&] {
    MustShow(*a, Show(1));
    ASSERT_EQ(Panels().size(), 1u);
    EXPECT_EQ(Held(), 2u);

    // Had the first window kept its pair of assertions, four would be held after this show.
    MustShow(*b, Show(2));
    EXPECT_EQ(a->nextStatus(), "stopped") << "the second session's show ends the first";
    EXPECT_EQ(Panels().size(), 1u);
    EXPECT_EQ(Held(), 2u) << "the first window gave its assertions back";

    MustStop(*b, 2);
    EXPECT_TRUE(Panels().empty());
  });
  EXPECT_EQ(Held(), 0u);
}

TEST_F(Host, ScreenZeroOpensOnTheViewersChoice) {
  Reset({Screen(1, 0, true), Screen(2, 1440, false)});
  auto leave = screens.Join();
  ASSERT_TRUE(screens.Select("2"));
  a->session->ViewerFingerprint = "ab12";
  a->session->ClientHello.Username = "Ann";
  ServeWhile([&] {
    MustShow(*a, Show(1));
    const std::vector<sim::WindowServer::Panel> panels = Panels();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].Display, 2u);
    // The title joins the presenter's name, taken from the username, with the file name; the
    // picture keeps the PNG's 64 pixel width.
    EXPECT_EQ(panels[0].Title, "▶ Ann · photo.png");
    ASSERT_TRUE(panels[0].Picture);
    EXPECT_EQ(panels[0].Picture->W, 64);
    MustStop(*a, 1);
  });
  leave();
}

TEST_F(Host, AnAIViewerWithAssistPresentsFromAViewOnlySession) {
  a->session->AI = TestGrant(relay::AIGrant::Picture | relay::AIGrant::Assist);
  a->session->SetViewOnly(true);
  ServeWhile([&] {
    MustShow(*a, Show(1));
    ASSERT_EQ(Panels().size(), 1u);
    // An AI presenter's name comes from its grant, not from the session's username.
    EXPECT_EQ(Panels()[0].Title, "▶ Bot · photo.png");
    MustStop(*a, 1);
  });
}

TEST_F(Host, ALockedMacEndsThePresentationAfterSixSeconds) {
  sim::Console::Get().SetLocked(true);
  a->session->ViewerFingerprint = "ab12";
  ServeWhile([&] {
    ASSERT_FALSE(Handle(*a, Show(1)));
    ASSERT_EQ(a->nextStatus(), "ready");
    // The window opened and holds its assertions although the screen is locked; the visibility
    // wait starts after "ready".
    EXPECT_EQ(Held(), 2u);
    clock.WaitForTimers(2);  // the visibility wait's deadline and its 50 ms poll
    // 118 steps of 50 ms reach 5.9 s, just short of the 6 s deadline, and no answer may come
    // before then.
    for (int i = 0; i < 118; ++i) {
      clock.Advance(50ms);
      ASSERT_FALSE(a->waiting()) << "answered after " << (i + 1) * 50 << " ms";
    }
    // The clock keeps moving, with a short real sleep per step so the presentation's task can
    // react, until the answer arrives or 400 more steps pass.
    for (int i = 0; i < 400 && !a->waiting(); ++i) {
      clock.Advance(50ms);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(a->nextStatus(), std::string("error ") + kScreenLocked);
    EXPECT_TRUE(Panels().empty()) << "the window closed";
  });
  EXPECT_EQ(Held(), 0u);
  EXPECT_TRUE(log.WaitFor("[PRESENT] 1 window closed in", 20s));
}

TEST_F(Host, WithoutAGuiSessionNothingIsDisplayedAndNothingHeld) {
  sim::State::Get().Reset(sim::DefaultConfig());
  a->session->ViewerFingerprint = "ab12";
  ServeWhile([&] {
    ASSERT_FALSE(Handle(*a, Show(7)));
    // overlay::kNoGUI is not kScreenUnavailable, so the viewer gets kNotDisplayed while the log
    // keeps the overlay's own text with the presentation id and display.
    EXPECT_EQ(a->nextStatus(), std::string("error ") + kNotDisplayed);
  });
  EXPECT_EQ(Held(), 0u);
  EXPECT_TRUE(log.WaitFor("[PRESENT] 7 window on display 1: " + std::string(overlay::kNoGUI), 20s));
}

}  // namespace
}  // namespace kiv::agent
