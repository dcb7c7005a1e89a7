/*
 * Exercises the assistance session (helper pointer, notes, held clicks, ink and clipboard values)
 * against a simulated Mac and window server, with the test reading the viewer's end of a socket
 * pair. Each test body runs under ServeWhile so that work posted to the main queue gets served.
 * The fixture resets the simulated state and the overlay screen when it is built and again when it
 * is torn down. Teardown closes the assistance and checks that no overlay user is left. Answers to
 * notes and held clicks reach the test as BubbleAnswer messages read from the viewer. Clicks
 * actually performed show up in the Pointer messages kept by the session's input handler.
 */
#include "agent/assist.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "agent/test_main_queue.h"
#include "base/log.h"
#include "net/tcp.h"
#include "overlay/exclusion.h"
#include "overlay/guard.h"
#include "overlay/service.h"
#include "proto/input.h"
#include "sim/main_queue.h"
#include "sim/state.h"
#include "sim/test_displays.h"
#include "sim/window_server.h"
#include "transport/session.h"
#include "viewer/viewer.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;

// Two side-by-side 1280x800 areas, with the right one starting at x 1280, where the left one ends;
// a point at x 1280 therefore already lies outside kLeft.
const rect kLeft{0, 0, 1280, 800};
const rect kRight{1280, 0, 2560, 800};

// The overlay's layers on screen in one container, once what the main queue
// holds now has run; fails the test when that never happens.
std::vector<sim::WindowServer::LayerInfo> shownIn(int container) {
  // Posting an empty task and waiting for it lets everything queued before it run, so the window
  // server's layers reflect the overlay's latest work; the promise is shared because the task may
  // outlive this frame when the wait times out.
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  sim::MainQueue::Get().Post([ran] { ran->set_value(); });
  EXPECT_EQ(done.wait_for(1min), std::future_status::ready) << "the main queue was never served";
  std::vector<sim::WindowServer::LayerInfo> out;
  // Only visible layers of the given container count; container 0 is the pointer's, and the ink
  // test reads its drawing board from container 1.
  for (const auto& [id, info] : sim::WindowServer::Get().Layers()) {
    if (!info.Hidden && info.Container == container) out.push_back(info);
  }
  return out;
}

// A simulated Mac with a GUI session whose main queue is served while the
// test runs, the left display shown, and a session whose control channel is
// one end of a socket pair; the test reads the other end as the viewer. The
// session's input handler keeps the messages it is given.
class Assist : public ::testing::Test {
 protected:
  // A GUI session is required for the overlay to start, and display 1 is shown over the left area
  // before any test begins.
  Assist() {
    sim::Config config = sim::DefaultConfig();
    config.GuiSession = true;
    sim::State::Get().Reset(config);
    sim::WindowServer::Get().Reset();
    // The exclusion hook reports success, so the joined state can say Excluded without a real
    // capture system.
    overlay::excludeHook = [](const std::vector<uint32_t>&) { return base::Error(); };
    overlay::SetScreen(1, overlay::Rect{{0, 0}, {1280, 800}}, 1);
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    session.Control = std::make_shared<transport::Peer>(std::make_shared<net::TcpConn>(fds[0]));
    testviewer::Options options;
    options.plaintext = true;
    // The viewer end speaks plaintext, and value() makes a failure to open it throw rather than
    // leave the fixture half built.
    viewer = testviewer::Viewer::Over(std::make_shared<net::TcpConn>(fds[1]), options).value();
  }
  ~Assist() override {
    // close runs while the main queue is served, so any main-queue work it needs can finish;
    // WaitTasks then drains the overlay's own tasks before the user count is checked.
    if (assist) ServeWhile([this] { assist->close(); });
    overlay::WaitTasks();
    EXPECT_EQ(overlay::Users(), 0);
    overlay::excludeHook = {};
    overlay::SetScreen(0, overlay::Rect{}, 0);
    sim::State::Get().Reset(sim::DefaultConfig());
    sim::WindowServer::Get().Reset();
  }

  // Starts the assistance for name and reads its first state.
  proto::AssistState Start(const std::string& name, bool presentation = false) {
    // The handler keeps only Pointer messages and always succeeds; mu_ guards clicks because the
    // handler and Clicks can run on different threads.
    assist = startAssist(session, name, presentation, [this](const proto::Message& msg) {
      std::lock_guard lock(mu_);
      if (const auto* p = msg.As<proto::Pointer>()) clicks.push_back(*p);
      return base::Error();
    });
    // The first message a started assistance sends must be its AssistState; any other message
    // fails the test.
    return Read<proto::AssistState>();
  }

  // Starts a joined helper following the left display at generation 1.
  void StartFollowing() {
    // Generation 1 here matches the default generation that Held uses.
    ASSERT_TRUE(Start("Ann").Available);
    assist->follow(1, kLeft, nullptr);
  }

  template <class T>
  T Read() {
    // On a timeout or a message of another type, Read records a failure and returns a default T,
    // so the test goes on and reports every mismatch.
    base::Result<proto::Message> msg = viewer->Read(3s);
    EXPECT_TRUE(msg.ok()) << (msg.ok() ? "" : msg.error().Text());
    const T* record = msg.ok() ? msg->As<T>() : nullptr;
    EXPECT_TRUE(record) << "another message came";
    return record ? *record : T{};
  }

  // True when nothing arrives within the wait.
  bool Quiet(std::chrono::milliseconds wait) { return !viewer->Read(wait).ok(); }

  // The overlay's layers on screen in the pointer container, after what the
  // main queue holds now ran.
  static std::vector<sim::WindowServer::LayerInfo> Shown() { return shownIn(0); }

  // The person presses and releases a key once a waiting note has been seen
  // long enough to be answered.
  static void Press(uint16_t code) {
    (void)Shown();
    // Shown first makes sure the note is on screen; the sleep then gives it the time on screen the
    // overlay needs before a key can answer it.
    std::this_thread::sleep_for(700ms);
    sim::WindowServer::Get().PressKey(code, true);
    sim::WindowServer::Get().PressKey(code, false);
  }

  // Returns a copy taken under the lock, so the caller can inspect it while the handler goes on
  // appending.
  std::vector<proto::Pointer> Clicks() {
    std::lock_guard lock(mu_);
    return clicks;
  }

  // Builds a held click at (x, y); gen defaults to 1 to match StartFollowing.
  static proto::HeldClick Held(uint32_t id, int32_t x, int32_t y, uint64_t gen = 1) {
    proto::HeldClick h;
    h.ID = id;
    h.Generation = gen;
    h.X = x;
    h.Y = y;
    return h;
  }

  static proto::Point Pointing(uint64_t gen, int32_t x, int32_t y) {
    proto::Point p;
    p.Action = 1;
    p.Generation = gen;
    p.X = x;
    p.Y = y;
    return p;
  }

  transport::Session session;
  std::unique_ptr<testviewer::Viewer> viewer;
  // Reset by Start; the destructor closes it only if a test started one.
  std::unique_ptr<assistSession> assist;
  std::mutex mu_;
  std::vector<proto::Pointer> clicks;

};

// In view-only mode no overlay user is added, and a held click is answered at once with answer 2,
// the same answer that stale or dismissed clicks get below.
TEST_F(Assist, ViewOnlyShowsNoHelper) {
  ServeWhile([&] {
    session.SetViewOnly(true);
    const proto::AssistState state = Start("Ann");
    EXPECT_FALSE(state.Available);
    EXPECT_EQ(state.Text, kAssistViewOnly);
    EXPECT_EQ(overlay::Users(), 0);
    assist->follow(1, kLeft, nullptr);
    assist->heldClick(Held(4, 10, 10));
    EXPECT_EQ(Read<proto::BubbleAnswer>(), (proto::BubbleAnswer{4, 2}));
  });
}

// A 40-character name is cut to 32 characters plus an ellipsis; the 1.5 s quiet spell shows that
// the periodic state update sends nothing when the state is unchanged.
TEST_F(Assist, JoinsWithTheShortenedNameAndTellsEqualStatesOnce) {
  ServeWhile([&] {
    base::LogCapture log;
    const std::string name(40, 'n');
    const proto::AssistState state = Start(name, true);
    EXPECT_TRUE(state.Available);
    EXPECT_TRUE(state.Excluded);
    EXPECT_TRUE(state.Presentation);
    EXPECT_EQ(state.Colour, 0);
    EXPECT_EQ(state.Text, "");
    EXPECT_EQ(assist->name(), std::string(32, 'n') + "…");
    EXPECT_EQ(overlay::Users(), 1);
    EXPECT_TRUE(Quiet(1500ms)) << "the update after a second found nothing new";
    assist->close();
    EXPECT_EQ(overlay::Users(), 0);
    const std::string quoted = "\"" + std::string(32, 'n') + "…\"";
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "[ASSIST] " + quoted + " joined: colour=0 excluded_from_capture=true",
                               "[ASSIST] " + quoted + " left; overlay wiped"}));
  });
}

// The config is reset without GuiSession, and a start limit of 0 ms makes the overlay give up at
// once; no later state arrives, so the unavailability is final.
TEST_F(Assist, WithoutAGuiSessionPointingIsUnavailableForGood) {
  ServeWhile([&] {
    base::LogCapture log;
    sim::Config config = sim::DefaultConfig();
    sim::State::Get().Reset(config);
    sim::WindowServer::Get().SetStartLimit(0ms);
    const proto::AssistState state = Start("Ann");
    EXPECT_FALSE(state.Available);
    EXPECT_EQ(state.Text, kAssistUnavailable);
    EXPECT_TRUE(Quiet(1500ms));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{std::string("[ASSIST] overlay unavailable: ") +
                                                     overlay::kNoGUI}));
  });
}

// The callback given to follow runs before follow returns, because ran is already 1 on the next
// line; going back to the same area with a new generation sends nothing, while moving to kRight
// sends the ID-0 answer 2 that tells the viewer everything was wiped.
TEST_F(Assist, ADisplaySwitchWipesAndTellsTheViewer) {
  ServeWhile([&] {
    StartFollowing();
    int ran = 0;
    assist->follow(2, kLeft, [&ran] { ran++; });
    EXPECT_EQ(ran, 1);
    assist->follow(0, rect{}, nullptr);
    assist->follow(3, kLeft, nullptr);
    EXPECT_TRUE(Quiet(200ms)) << "the same area again changes nothing";
    assist->follow(4, kRight, nullptr);
    EXPECT_EQ(Read<proto::BubbleAnswer>(), (proto::BubbleAnswer{0, 2}));
  });
}

// The stale point at generation 0 must leave the pointer where it was, so its x is compared with
// the one shown before.
TEST_F(Assist, PointsOnlyForTheCurrentGenerationAndInsideTheArea) {
  ServeWhile([&] {
    StartFollowing();
    assist->point(Pointing(1, 100, 50));
    auto shown = Shown();
    ASSERT_EQ(shown.size(), 1u);
    const double x = shown[0].X;
    assist->point(Pointing(0, 900, 50));  // an older capture: ignored
    shown = Shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].X, x);
    assist->point(Pointing(1, 1280, 50));  // just beyond the area: hidden
    EXPECT_TRUE(Shown().empty());
  });
}

// Space confirms the note: the viewer gets answer 1, and the handler sees exactly a move, a left
// press with button mask 1 and a left release, all at (10, 10); the log lines are awaited because
// they may be written after the answer is sent.
TEST_F(Assist, AHeldClickConfirmedWithSpaceClicksThere) {
  ServeWhile([&] {
    base::LogCapture log;
    StartFollowing();
    assist->heldClick(Held(7, 10, 10));
    Press(overlay::kSpaceCode);
    EXPECT_EQ(Read<proto::BubbleAnswer>(), (proto::BubbleAnswer{7, 1}));
    const std::vector<proto::Pointer> got = Clicks();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].Action, proto::PointerAction::Move);
    EXPECT_EQ(got[1].Action, proto::PointerAction::Press);
    EXPECT_EQ(got[1].Button, proto::PointerButton::Left);
    EXPECT_EQ(got[1].Buttons, 1);
    EXPECT_EQ(got[2].Action, proto::PointerAction::Release);
    EXPECT_EQ(got[2].Button, proto::PointerButton::Left);
    for (const proto::Pointer& p : got) EXPECT_EQ(std::make_pair(p.X, p.Y), std::make_pair(10, 10));
    EXPECT_TRUE(log.WaitFor("[ASSIST] \"Ann\" held click 7 done", 20s));
    EXPECT_TRUE(log.WaitFor("[ASSIST] \"Ann\" bubble 7 answered: 1 (held click: true)", 20s));

    assist->heldClick(Held(8, 10, 10));
    Press(overlay::kEscCode);
    // Esc cancels the held note, or, once the note has been seen long
    // enough, wipes the overlay: then the word that all went leaves on a task
    // of its own beside the note's answer, and may come first.
    proto::BubbleAnswer dismissed = Read<proto::BubbleAnswer>();
    if (dismissed == proto::BubbleAnswer{0, 2}) dismissed = Read<proto::BubbleAnswer>();
    EXPECT_EQ(dismissed, (proto::BubbleAnswer{8, 2}));
    EXPECT_EQ(Clicks().size(), 3u) << "dismissed: no click";

    // A stale generation and a point outside the area are each refused with answer 2; only the
    // answers are checked, not their order.
    assist->heldClick(Held(9, 10, 10, 0));  // an older capture
    assist->heldClick(Held(10, 1280, 10));  // outside the area
    EXPECT_EQ(Read<proto::BubbleAnswer>().Answer, 2);
    EXPECT_EQ(Read<proto::BubbleAnswer>().Answer, 2);
  });
}

// The generation changes between the held click and Space, so the confirmation is answered 2 and
// no click is performed.
TEST_F(Assist, AHeldClickAnsweredAfterTheGenerationChangedIsNotClicked) {
  ServeWhile([&] {
    StartFollowing();
    assist->heldClick(Held(7, 10, 10));
    assist->follow(2, kLeft, nullptr);
    Press(overlay::kSpaceCode);
    EXPECT_EQ(Read<proto::BubbleAnswer>(), (proto::BubbleAnswer{7, 2}));
    EXPECT_TRUE(Clicks().empty());
  });
}

// A waiting note with the same ID replaces the held click: Space answers the note with 1, no
// second answer follows and no click is made.
TEST_F(Assist, ANoteReusingAHeldClicksIDIsAnsweredWithoutAClick) {
  ServeWhile([&] {
    StartFollowing();
    assist->heldClick(Held(5, 10, 10));
    proto::Bubble note;
    note.ID = 5;
    note.Wait = true;
    note.Text = "Ready?";
    assist->bubble(note);
    Press(overlay::kSpaceCode);
    EXPECT_EQ(Read<proto::BubbleAnswer>(), (proto::BubbleAnswer{5, 1}));
    EXPECT_TRUE(Quiet(200ms));
    EXPECT_TRUE(Clicks().empty());
  });
}

// The second held click with ID 5 first dismisses the first one (answer 2); Space then clicks
// once, at the second click's position.
TEST_F(Assist, ASecondHeldClickWithTheSameIDReplacesTheFirst) {
  ServeWhile([&] {
    StartFollowing();
    assist->heldClick(Held(5, 10, 10));
    assist->heldClick(Held(5, 300, 200));
    EXPECT_EQ(Read<proto::BubbleAnswer>(), (proto::BubbleAnswer{5, 2}));
    Press(overlay::kSpaceCode);
    EXPECT_EQ(Read<proto::BubbleAnswer>(), (proto::BubbleAnswer{5, 1}));
    const std::vector<proto::Pointer> got = Clicks();
    ASSERT_EQ(got.size(), 3u) << "one click";
    EXPECT_EQ(std::make_pair(got[1].X, got[1].Y), std::make_pair(300, 200));
  });
}

// The fake copy records the offered value and reports success; "#AB12CD" is answered 3 and offers
// "AB12CD", while "abc#12" sends no answer and offers nothing.
TEST_F(Assist, ANotesValueGoesToTheClipboard) {
  ServeWhile([&] {
    StartFollowing();
    std::vector<std::string> offered;
    assist->setCopy([&offered](std::string_view value, std::function<void(bool)> done) {
      offered.emplace_back(value);
      done(true);
    });
    proto::Bubble note;
    note.ID = 3;
    note.Text = "Your code is #AB12CD";
    assist->bubble(note);
    EXPECT_EQ(Read<proto::BubbleAnswer>(), (proto::BubbleAnswer{3, 3}));
    note.ID = 4;
    note.Text = "abc#12";
    assist->bubble(note);
    EXPECT_TRUE(Quiet(200ms));
    EXPECT_EQ(offered, (std::vector<std::string>{"AB12CD"}));
  });
}

// A stroke that ends with no points leaves no visible layer in any container, and pointing still
// works afterwards.
TEST_F(Assist, InkWithoutPointsDrawsNothing) {
  ServeWhile([&] {
    StartFollowing();
    proto::Ink ink;
    ink.Stroke = 1;
    ink.Generation = 1;
    ink.End = true;
    assist->ink(ink);
    size_t boards = 0;
    (void)Shown();
    for (const auto& [id, info] : sim::WindowServer::Get().Layers()) boards += info.Hidden ? 0 : 1;
    EXPECT_EQ(boards, 0u);
    assist->point(Pointing(1, 100, 50));
    EXPECT_EQ(Shown().size(), 1u) << "the helper still works";
  });
}

// The overlay's time on a fake clock for one test, so that a note can be
// seen long enough without waiting for it.
class FakeOverlayTime {
 public:
  // Installs its own clock for the overlay and puts the system clock back in the destructor, so
  // each test that builds one starts and ends on real time.
  FakeOverlayTime() {
    clock.Advance(std::chrono::hours(1));  // zero times mean "not yet"
    overlay::UseClock(clock);
  }
  ~FakeOverlayTime() { overlay::UseClock(base::SystemClock()); }
  base::FakeClock clock;
};

// After display 2 shows the right area, the left area that this viewer follows is shown by nobody:
// the note stays off screen, Space is not taken even after a second of fake time, and the click is
// answered 2 without clicking.
TEST_F(Assist, AHeldClickOnADisplayNobodyShowsIsNotClickedBySpace) {
  sim::UseTwoDisplays();
  FakeOverlayTime time;
  ServeWhile([&] {
    StartFollowing();  // this viewer follows the left display
    overlay::SetScreen(2, overlay::Rect{{1280, 0}, {2560, 800}}, 1);  // another shows the right
    assist->heldClick(Held(7, 10, 10));
    EXPECT_TRUE(shownIn(0).empty()) << "the note must not sit on the edge of the right display";
    time.clock.Advance(1s);
    EXPECT_FALSE(sim::WindowServer::Get().PressKey(overlay::kSpaceCode, true))
        << "Space was taken for a note nobody saw";
    EXPECT_FALSE(sim::WindowServer::Get().PressKey(overlay::kSpaceCode, false));
    EXPECT_EQ(Read<proto::BubbleAnswer>(), (proto::BubbleAnswer{7, 2}));
    EXPECT_TRUE(Clicks().empty()) << "the click was performed";
  });
}

// The ink coordinates lie near the int32 maximum, far beyond the right display; the single board
// must still reach to within 10 px of the display's right and bottom edges, which shows the stroke
// was clamped onto it.
TEST_F(Assist, InkFarBeyondADisplayAwayFromTheOriginIsClampedOntoIt) {
  sim::UseTwoDisplays();
  ServeWhile([&] {
    StartFollowing();
    overlay::SetScreen(2, overlay::Rect{{1280, 0}, {2560, 800}}, 1);
    assist->follow(2, kRight, nullptr);
    proto::Ink ink;
    ink.Stroke = 1;
    ink.Generation = 2;
    ink.X = {std::numeric_limits<int32_t>::max() - 5, 10};
    ink.Y = {10, std::numeric_limits<int32_t>::max() - 5};
    ink.End = true;
    ink.Pin = true;
    assist->ink(ink);
    const std::vector<sim::WindowServer::LayerInfo> boards = shownIn(1);
    ASSERT_EQ(boards.size(), 1u) << "the stroke from the right edge to the bottom edge";
    EXPECT_GT(boards[0].X + boards[0].W, 1270);
    EXPECT_GT(boards[0].Y + boards[0].H, 790);
  });
}

}  // namespace
}  // namespace kiv::agent
