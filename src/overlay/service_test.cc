/*
 * Drives the overlay service against a simulated window server, capture system and main queue, all
 * on one fake clock. The tests check which layers are shown, which answers helpers receive, which
 * event taps are on, and how excluding the overlay's windows from capture is retried. Each test
 * runs in the OverlayTest fixture, whose environment thread plays the main thread, so a test calls
 * Sync or Advance before reading any state that main-queue blocks produce. Time moves only when a
 * test advances TestClock, so waits such as a 2 s start limit are exact to the millisecond. Each
 * test ends with every helper gone or its watch stopped, because the fixture's destructor expects
 * no users.
 */
#include "overlay/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <limits>
#include <optional>
#include <string>

#include "base/log.h"
#include "overlay/guard.h"
#include "overlay/native.h"
#include "overlay/test_overlay.h"
#include "sim/test_displays.h"

namespace kiv::overlay {
namespace {

using namespace std::chrono_literals;

// Registered during static initialisation, so the main-queue thread runs for the whole test
// program; gtest takes ownership of the environment, and the stored pointer is never read.
[[maybe_unused]] const auto* kMainThread =
    ::testing::AddGlobalTestEnvironment(new MainThread());

// Three colours for assisting helpers; ColoursTakeTheLowestFreeIndex expects a fourth concurrent
// helper to get index 2, the last of the three, again.
const std::vector<Colour> kAssist = {{0x00, 0xA8, 0x8A}, {0x6A, 0x4C, 0xE0}, {0x00, 0x9C, 0xC8}};
// A single colour, used by the helpers that place still pointers with ShowStill.
const std::vector<Colour> kStill = {{0x2E, 0x8B, 0xFF}};
// The default display in points; its Max edge is exclusive, so ShowStill at x 1280 or y 800 is off
// it, while 1279, 799 is on it.
const Rect kScreen{{0, 0}, {1280, 800}};

// Polls real time, not TestClock, because the states it waits for change on other threads; after
// one minute it returns false so callers can ASSERT instead of hanging.
bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 1min;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The layers on screen in one container.
std::vector<sim::WindowServer::LayerInfo> shown(int container) {
  // Hidden layers are skipped; these tests read container 0 for pointers and their notes, and
  // container 1 for ink boards.
  std::vector<sim::WindowServer::LayerInfo> out;
  for (const auto& [id, info] : sim::WindowServer::Get().Layers()) {
    if (!info.Hidden && info.Container == container) out.push_back(info);
  }
  return out;
}

size_t overlayWindowsListed() {
  // Counts the listed windows whose ID is also one of the window server's numbers, so zero means
  // no overlay window is left in the listing.
  size_t n = 0;
  for (const sim::Window& w : sim::State::Get().displays().Windows()) {
    const auto numbers = sim::WindowServer::Get().WindowNumbers();
    if (std::find(numbers.begin(), numbers.end(), w.ID) != numbers.end()) ++n;
  }
  return n;
}

using Service = OverlayTest;

// Both joins race on separate threads, yet one overlay must serve both: exactly one window set is
// excluded and one window number exists, while the two helpers still get different colours.
TEST_F(Service, TwoConcurrentJoinsStartOneOverlay) {
  auto a = std::async(std::launch::async, [&] { return MustJoin("a", kAssist); });
  auto b = std::async(std::launch::async, [&] { return MustJoin("b", kAssist); });
  std::unique_ptr<Helper> ha = a.get();
  std::unique_ptr<Helper> hb = b.get();
  EXPECT_EQ(Users(), 2);
  // excludedSets is filled by the fixture's hook, so one entry means one exclusion for the shared
  // overlay.
  EXPECT_EQ(excludedSets.size(), 1u);
  EXPECT_EQ(Server().WindowNumbers().size(), 1u);
  EXPECT_NE(ha->Colour, hb->Colour);
  EXPECT_TRUE(ha->Excluded);
  // The overlay keeps running until the second and last helper leaves.
  ha->Leave();
  EXPECT_TRUE(Server().Running());
  hb->Leave();
  EXPECT_FALSE(Server().Running());
}

TEST_F(Service, TimedOutStartLeavesNothingAndTheNextUserStartsAfresh) {
  // The main thread is blocked for 3 s, so the start's own 2 s wait runs out first; Join then
  // fails with kNoGUI, and the start's queued work runs later for an overlay nobody holds.
  Server().BlockMainThread(3s);
  auto joined = std::async(std::launch::async, [&] { return Join("late", kAssist, Recorder()); });
  TestClock().WaitForTimers(2);  // the blocked main thread and the start's wait
  // 1999 ms is one short of the start's wait, so the future must still be pending after 50 ms of
  // real time.
  TestClock().Advance(1999ms);
  EXPECT_EQ(joined.wait_for(50ms), std::future_status::timeout);
  // The last millisecond reaches the 2 s limit, and the join gives up.
  TestClock().Advance(1ms);
  auto failed = joined.get();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), kNoGUI);
  EXPECT_EQ(Users(), 0);
  // One more second ends the 3 s block; Sync lets the late start work run, and that work must tear
  // down whatever it made.
  TestClock().Advance(1s);
  Sync();
  EXPECT_FALSE(Server().Running());
  EXPECT_EQ(overlayWindowsListed(), 0u);
  EXPECT_TRUE(excludedSets.empty());

  // A join after the failed one starts a new overlay, and its window appears in the listing.
  std::unique_ptr<Helper> h = MustJoin("fresh");
  EXPECT_TRUE(Server().Running());
  EXPECT_EQ(overlayWindowsListed(), 1u);
  h->Leave();
}

TEST_F(Service, LastLeaveTakesEverythingDownAndTheNextStartHasAHigherVersion) {
  // A trail and a held click turn on the timer and the taps; the last leave must undo all of it,
  // and the next overlay's window version must be strictly higher than the first overlay's.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  const uint64_t first = RunningVersions().window;
  h->Move(100, 100);
  h->Move(120, 100);  // a trail: the timer runs
  // With a held click pending, the tap count below reads 3; with only a note,
  // LocalMouseMovesCancelHeldClicksOnly reads 1.
  h->HeldClick(1, 130, 100, 5);
  Sync();
  EXPECT_EQ(Server().Taps(), 3);
  EXPECT_TRUE(Server().TimerOn());
  EXPECT_FALSE(shown(0).empty());
  h->Leave();
  EXPECT_FALSE(Server().Running());
  EXPECT_EQ(Server().Taps(), 0);
  EXPECT_FALSE(Server().TimerOn());
  EXPECT_EQ(Server().LayerCount(), 0u);
  EXPECT_EQ(overlayWindowsListed(), 0u);
  EXPECT_TRUE(Answers().empty()) << "a helper that leaves is not answered";

  std::unique_ptr<Helper> next = MustJoin("b");
  EXPECT_GT(RunningVersions().window, first);
  EXPECT_EQ(Server().Taps(), 0);
  next->Leave();
}

TEST_F(Service, ABurstOfMovesRunsInOneDrainAndOneRefresh) {
  // The main thread is blocked for 1 s while 1000 moves queue up (x 10 to 509, y 20 to 21); once
  // the block ends they must all be applied in one drain with exactly one placement.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->Move(10, 10);
  Sync();
  // Read after the first move has been placed, so the difference counts only the burst.
  const uint64_t before = Server().PlaceCount();
  Server().BlockMainThread(1s);
  TestClock().WaitForTimers(1);
  for (int i = 0; i < 1000; ++i) h->Move(10 + i % 500, 20 + i / 500);
  TestClock().Advance(1s);
  Sync();
  EXPECT_EQ(Server().PlaceCount() - before, 1u);
  h->Leave();
}

// A helper floods the main queue with the costliest ink; a block posted
// behind the flood (the menu, a stop, another viewer's frames) runs after
// one bounded piece of its drawing, long before all of it is drawn.
TEST_F(Service, OtherMainQueueWorkRunsBetweenPiecesOfAFloodOfInk) {
  // Six strokes of 64 points each jump between the screen's opposite corners, giving 63
  // full-diagonal segments per stroke, all queued while the main thread is blocked.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  Server().BlockMainThread(1s);
  TestClock().WaitForTimers(1);
  for (uint32_t id = 1; id <= 6; ++id) {
    std::vector<Point> pts;
    for (int i = 0; i < 64; ++i) pts.push_back(i % 2 == 0 ? Point{0, 0} : Point{1279, 799});
    h->Ink(id, 1, 0, pts, false, false);
  }
  std::promise<bool> drawnBefore;
  // Posted after the ink, this block records whether the board in container 1 was already shown
  // when it ran; it has to run while the board is still unshown.
  sim::MainQueue::Get().Post([&] { drawnBefore.set_value(!shown(1).empty()); });
  TestClock().Advance(1s);
  std::future<bool> seen = drawnBefore.get_future();
  ASSERT_EQ(seen.wait_for(1min), std::future_status::ready);
  EXPECT_FALSE(seen.get()) << "the block behind the ink waited for all of it";
  // The rest follows in later blocks, and the board shows once whole.
  int blocks = 0;
  // Each Sync lets one more queue pass run; the board appears only once all the ink is drawn,
  // which must take more than one pass. The cap of 10000 stops a stuck drawing from looping
  // forever.
  while (shown(1).empty()) {
    ASSERT_LT(++blocks, 10000) << "the ink was never all drawn";
    Sync();
  }
  EXPECT_GT(blocks, 1);
  h->Leave();
}

// Displays far out in the pixel space, where the helper's pointer (never
// moved, at 0, 0) is billions of pixels from its notes: every layer stays
// within the shown screen and its board's margin, and nothing overflows.
TEST_F(Service, NotesOnAFarDisplayDrawWithinIt) {
  // Each case joins afresh at scale 3 on a 3840 x 2400 pixel screen (1280 x 800 points) placed at
  // an extreme spot in the 32-bit pixel space.
  const int kMax = std::numeric_limits<int>::max();
  const int kMin = std::numeric_limits<int>::min();
  // A display at -1e9 points at scale 3, as 32-bit pixels wrap it.
  const Rect wrapped{{1294967296, 1294967296}, {1294967296 + 3840, 1294967296 + 2400}};
  const struct {
    Rect screen;
    std::optional<Point> pointerFrom;  // where the pointer was before it moved onto the screen
  } far[] = {
      {wrapped, std::nullopt},
      {{{kMax - 3840, kMax - 2400}, {kMax, kMax}}, std::nullopt},
      {{{kMin, kMin}, {kMin + 3840, kMin + 2400}}, std::nullopt},
      // Its trail spans the 1.29e9 pixels to the pointer's last spot.
      {wrapped, Point{0, 0}},
  };
  for (const auto& [r, from] : far) {
    SetScreen(1, r, 3);
    std::unique_ptr<Helper> h = MustJoin("a");
    h->Bubble(1, true, true, "Pinned and waiting #1234");
    h->Bubble(2, true, false, "Waiting live");
    // The stroke runs from the screen's first pixel to its last and then to 0, 0, far off the
    // screen, yet every board layer must stay within the screen plus its margin.
    h->Ink(1, 1, 0, {r.Min, r.Max - Point{1, 1}, {0, 0}}, true, true);
    if (from) {
      // Moving from 0, 0 to just inside the screen leaves a trail about 1.29e9 pixels long; still,
      // only one layer, the pointer with its note, may show in container 0.
      h->Move(from->X, from->Y);
      h->Move(r.Min.X + 100, r.Min.Y + 100);
    }
    Sync();
    if (from) {
      EXPECT_EQ(shown(0).size(), 1u) << "the pointer and its note are not shown";
    }
    // Pointers' frames keep a margin of 512 around the screen, boards 160.
    for (const auto& [container, margin] : {std::pair{0, 512}, std::pair{1, 160}}) {
      for (const auto& info : shown(container)) {
        EXPECT_LE(info.W, r.Dx() + 2 * margin) << "container " << container;
        EXPECT_LE(info.H, r.Dy() + 2 * margin) << "container " << container;
      }
    }
    h->Leave();
  }
}

TEST_F(Service, NothingIsPlacedBeforeSetScreenAndUnseenNotesCannotBeAnswered) {
  // Moves, a note and ink sent before any screen is set are kept but not placed; keys pressed then
  // are not taken, so a note nobody saw gets no answer.
  std::unique_ptr<Helper> h = MustJoin("a");
  h->Move(50, 50);
  h->Bubble(4, true, false, "Ready?");
  h->Ink(1, 1, 0, {{60, 60}}, true, true);
  Sync();
  EXPECT_EQ(Server().PlaceCount(), 0u);
  // Even 2 s later Space passes through, because no note has been seen yet.
  Advance(2s);
  EXPECT_FALSE(Server().PressKey(49, true));
  EXPECT_FALSE(Server().PressKey(49, false));
  // Once a screen is set, the next pass shows both the pointer layer and the board layer.
  SetScreen(1, kScreen, 1);
  Advance(0ms);
  Sync();
  EXPECT_EQ(shown(0).size(), 1u);
  EXPECT_EQ(shown(1).size(), 1u);
  EXPECT_TRUE(Answers().empty());
  h->Leave();
}

TEST_F(Service, DisplayChangeDropsOnlyStillPointers) {
  // A screen change drops the still pointer, whose spot was given for the old screen, but keeps
  // the assisting helper's moving pointer.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> assist = MustJoin("assist", kAssist);
  std::unique_ptr<Helper> still = MustJoin("still", kStill);
  assist->Move(100, 100);
  assist->Bubble(2, true, false, "Look");
  // ShowStill returns an Error that tests false when it holds no text, so ASSERT_FALSE means the
  // call succeeded.
  ASSERT_FALSE(still->ShowStill(1, 600, 400, 1, ""));
  EXPECT_EQ(shown(0).size(), 2u);
  SetScreen(1, Rect{{0, 0}, {1280, 720}}, 1);
  Sync();
  EXPECT_EQ(shown(0).size(), 1u);
  // The same screen again changes nothing.
  ASSERT_FALSE(still->ShowStill(1, 600, 400, 1, ""));
  SetScreen(1, Rect{{0, 0}, {1280, 720}}, 1);
  Sync();
  EXPECT_EQ(shown(0).size(), 2u);
  still->Leave();
  assist->Leave();
}

TEST_F(Service, TimerStopsAfterTheLastFade) {
  // The 40-pixel trail keeps the timer running; at 200 ms it is still fading, by 300 ms it has
  // faded, and the timer stops.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->Move(100, 100);
  h->Move(140, 100);
  Sync();
  EXPECT_TRUE(Server().TimerOn());
  Advance(200ms);
  EXPECT_TRUE(Server().TimerOn());
  Advance(100ms);
  Sync();
  EXPECT_FALSE(Server().TimerOn());
  h->Leave();
}

TEST_F(Service, MissingKeyTapIsLoggedOncePerOverlay) {
  // Without Accessibility the key tap cannot be installed; each of the three refreshes tries
  // again, but the warning is logged only once.
  sim::State::Get().permissions().SetAccessibility(false);
  base::LogCapture log;
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->Bubble(1, true, false, "Ready?");
  for (int i = 0; i < 3; ++i) {
    h->Move(100 + i, 100);
    Sync();
  }
  const std::string warning =
      "[ASSIST] no key tap (Accessibility?): Space and Esc can't answer bubbles or close the "
      "player";
  const auto lines = log.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
  EXPECT_EQ(Server().Taps(), 0);
  // Granted later, the next refresh installs it.
  sim::State::Get().permissions().SetAccessibility(true);
  h->Move(200, 100);
  Sync();
  // Only the low bit of the tap count is checked here.
  EXPECT_EQ(Server().Taps() & 1, 1);
  h->Leave();
}

TEST_F(Service, SetScreenReturnsWhileAStartsExclusionBlocks) {
  // The hook holds the start inside exclusion until release is set; SetScreen from another thread
  // must still return within 20 s of real time, so it cannot wait on the overlay that is starting.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  excludeHook = [&](const std::vector<uint32_t>&) {
    entered.set_value();
    go.wait();
    return base::Error();
  };
  auto joined = std::async(std::launch::async, [&] { return MustJoin("a"); });
  // Waiting on entered makes sure the start is inside the hook before SetScreen runs.
  entered.get_future().wait();
  auto set = std::async(std::launch::async, [] { SetScreen(1, kScreen, 1); });
  EXPECT_EQ(set.wait_for(20s), std::future_status::ready);
  // After release the join completes, and its overlay must already use the screen set in the
  // meantime.
  release.set_value();
  std::unique_ptr<Helper> h = joined.get();
  h->Move(10, 10);
  Sync();
  EXPECT_EQ(shown(0).size(), 1u) << "the overlay that was starting follows the new screen";
  h->Leave();
}

using Exclusion = OverlayTest;

// Fails while a window in the list is not yet listed by the capture service,
// as the capture component does, and takes 10 ms of the clock per call.
base::Error listedOrFail(const std::vector<uint32_t>& numbers, std::atomic<int>& calls) {
  // Each call counts as one try and costs 10 ms of fake clock before the check, so a retry loop's
  // timing can be traced exactly.
  ++calls;
  TestClock().Advance(10ms);
  // A window counts as missing when no listed window has its number; the error text gives how many
  // are missing, and an empty Error means success.
  auto content = sim::State::Get().capture().Content();
  int missing = 0;
  for (uint32_t n : numbers) {
    const auto& ws = content->Windows;
    if (std::none_of(ws.begin(), ws.end(), [n](const sim::Window& w) { return w.ID == n; })) {
      ++missing;
    }
  }
  if (missing == 0) return base::Error();
  return base::Error(std::to_string(missing) + " window(s) to leave out not listed by ScreenCaptureKit");
}

TEST_F(Exclusion, WindowsUnlistedFor120msAreExcludedByTheThirdTry) {
  // Try 1 moves the clock from 0 to 10 ms and fails; the 50 ms sleep reaches 60 and try 2 reaches
  // 70 and fails; the next sleep reaches 120, when the windows become listed, so try 3 succeeds at
  // 130.
  Server().SetUnlistedFor(120ms);
  std::atomic<int> calls{0};
  excludeHook = [&](const std::vector<uint32_t>& n) { return listedOrFail(n, calls); };
  auto joined = std::async(std::launch::async, [&] { return MustJoin("a"); });
  // Each step first waits in real time for the try to happen, then waits until both timers exist
  // before moving the clock, so no sleep is skipped.
  ASSERT_TRUE(waitFor([&] { return calls.load() >= 1; }));
  TestClock().WaitForTimers(2);  // the listing and the retry's sleep
  TestClock().Advance(50ms);
  ASSERT_TRUE(waitFor([&] { return calls.load() >= 2; }));
  TestClock().WaitForTimers(2);
  TestClock().Advance(50ms);
  std::unique_ptr<Helper> h = joined.get();
  EXPECT_EQ(calls.load(), 3);
  EXPECT_TRUE(h->Excluded);
  h->Leave();
}

TEST_F(Exclusion, AnOvertakenSetAnswersTheNewerSetsResult) {
  // Set {1} always fails and set {2} always succeeds; the older call, asleep after its one
  // failure, must report the newer version's success instead of trying again.
  std::atomic<int> olderCalls{0};
  excludeHook = [&](const std::vector<uint32_t>& n) {
    if (n == std::vector<uint32_t>{1}) {
      ++olderCalls;
      return base::Error("1 window(s) to leave out not listed by ScreenCaptureKit");
    }
    return base::Error();
  };
  // Taken in order, so newer is strictly greater than older.
  const uint64_t older = nextWindowVersion();
  const uint64_t newer = nextWindowVersion();
  auto first = std::async(std::launch::async, [&] { return applyExclusion({1}, older); });
  // Waits until the older try is asleep; the 10 ms here and the 40 ms below add up to its 50 ms
  // sleep, with the newer set applied in between.
  TestClock().WaitForTimers(1);
  TestClock().Advance(10ms);
  EXPECT_TRUE(applyExclusion({2}, newer));
  TestClock().Advance(40ms);
  EXPECT_TRUE(first.get());
  // Only one call for {1}: after its sleep the older call saw the newer result and did not call
  // the hook again.
  EXPECT_EQ(olderCalls.load(), 1);
}

// A stopped overlay leaves its old window numbers with the capture system,
// so a stream opened while the next overlay starts hands its windows over
// again; that newer set must stay known as excluded once the start's own
// set, which it overtook, gives its answer.
TEST_F(Exclusion, AStartNeverLowersANewerSetThatHeldMeanwhile) {
  // Only the first call fails, so the start has to sleep once before its second try.
  std::atomic<int> calls{0};
  excludeHook = [&](const std::vector<uint32_t>&) {
    if (++calls == 1) return base::Error("1 window(s) to leave out not listed by ScreenCaptureKit");
    return base::Error();
  };
  SetScreen(1, kScreen, 1);
  // Counted before the join, so the wait below can tell when the start's retry sleep has been
  // added.
  const size_t timers = TestClock().PendingTimers();
  auto joined = std::async(std::launch::async, [&] { return MustJoin("ai", kStill); });
  ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
  // The start sleeps before its second try: the windows go again, as a
  // newer set, which holds at once.
  // Not fatal: the start must still be let go.
  EXPECT_TRUE(TestClock().WaitForTimers(timers + 1, 1min)) << "the start never retried";
  // ExcludeAgain hands the overlay's windows over as a newer set while the start sleeps; that set
  // is made on the main thread and excluded on a task, hence Sync and then WaitTasks.
  ExcludeAgain();
  Sync();       // the new set is made on the main thread
  WaitTasks();  // and excluded on a task of its own
  EXPECT_EQ(calls.load(), 2);
  // Ends the start's 50 ms sleep; its own older set must not pull the excluded version back below
  // the window version.
  TestClock().Advance(50ms);
  std::unique_ptr<Helper> h = joined.get();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->Excluded) << "the newer set covers the start's windows";
  const Versions v = RunningVersions();
  EXPECT_EQ(v.excluded, v.window);
  // An empty error text means ShowStill succeeded, because the windows count as excluded.
  EXPECT_EQ(h->ShowStill(1, 10, 10, 1, "").Text(), "");
  h->Leave();
}

TEST_F(Exclusion, TwentyFailuresLogOneLine) {
  // The hook never advances the clock, so 20 tries with 19 sleeps of 50 ms between them take
  // exactly 950 ms; the failure is logged once, with the window numbers and the last error.
  base::LogCapture log;
  std::atomic<int> calls{0};
  excludeHook = [&](const std::vector<uint32_t>&) {
    ++calls;
    return base::Error("2 window(s) to leave out not listed by ScreenCaptureKit");
  };
  auto tried = std::async(std::launch::async, [] { return applyExclusion({5, 6}, nextWindowVersion()); });
  const base::TimePoint start = TestClock().Now();
  // Each round waits for the sleep's timer, ends it, then waits in real time until the try has
  // either finished or set its next timer.
  while (tried.wait_for(0ms) != std::future_status::ready) {
    TestClock().WaitForTimers(1);
    TestClock().Advance(50ms);
    waitFor([&] { return tried.wait_for(0ms) == std::future_status::ready || TestClock().PendingTimers() > 0; });
  }
  EXPECT_FALSE(tried.get());
  EXPECT_EQ(calls.load(), 20);
  EXPECT_EQ(TestClock().Now() - start, 950ms);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[ASSIST] overlay windows [5 6] stay in the picture: 2 window(s) to "
                             "leave out not listed by ScreenCaptureKit"}));
}

TEST_F(Exclusion, WithoutAHookEveryTryFailsSilently) {
  base::LogCapture log;
  // An empty hook makes each of the 20 tries fail and takes the same 950 ms, but nothing is
  // logged.
  excludeHook = {};
  auto tried = std::async(std::launch::async, [] { return applyExclusion({5}, nextWindowVersion()); });
  const base::TimePoint start = TestClock().Now();
  while (tried.wait_for(0ms) != std::future_status::ready) {
    TestClock().WaitForTimers(1);
    TestClock().Advance(50ms);
    waitFor([&] { return tried.wait_for(0ms) == std::future_status::ready || TestClock().PendingTimers() > 0; });
  }
  EXPECT_FALSE(tried.get());
  EXPECT_EQ(TestClock().Now() - start, 950ms);
  EXPECT_TRUE(log.Lines().empty());
}

using Operations = OverlayTest;

TEST_F(Operations, ColoursTakeTheLowestFreeIndex) {
  std::vector<std::unique_ptr<Helper>> hs;
  // With three palette entries, the fourth helper gets index 2, the last one, again.
  for (const char* name : {"a", "b", "c", "d"}) hs.push_back(MustJoin(name, kAssist));
  std::vector<int> colours;
  for (auto& h : hs) colours.push_back(h->Colour);
  EXPECT_EQ(colours, (std::vector<int>{0, 1, 2, 2}));
  hs[0]->Leave();
  // e takes index 0, the lowest index freed when the first helper left.
  std::unique_ptr<Helper> e = MustJoin("e", kAssist);
  EXPECT_EQ(e->Colour, 0);
  for (auto& h : hs) h->Leave();
  e->Leave();

  // Indices are shared by helpers with different palettes: the still helper joins first and gets
  // 0, and the assist helper gets 1.
  std::unique_ptr<Helper> still = MustJoin("still", kStill);
  std::unique_ptr<Helper> assist = MustJoin("assist", kAssist);
  EXPECT_EQ(still->Colour, 0);
  EXPECT_EQ(assist->Colour, 1);
  still->Leave();
  assist->Leave();
}

TEST_F(Operations, EmptyBubbleRemovesAWaitingNoteWithoutAnswer) {
  // An update with shown false and empty text takes the waiting note down; it must not answer the
  // helper, and Space afterwards finds nothing to take.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->Bubble(3, true, false, "Ready?");
  Sync();
  ASSERT_EQ(shown(0).size(), 1u);
  h->Bubble(3, false, false, "");
  Sync();
  EXPECT_TRUE(shown(0).empty());
  Advance(2s);
  EXPECT_FALSE(Server().PressKey(49, true));
  EXPECT_TRUE(Answers().empty());
  h->Leave();
}

TEST_F(Operations, HeldClickOverAWaitingOneAnswersTheOlderWithItsOwnToken) {
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  // A second held click with id 5 replaces the first, which is answered with verdict 3 and its own
  // token 41; Space later answers the new one with token 42.
  h->HeldClick(5, 100, 100, 41);
  h->HeldClick(5, 200, 100, 42);
  Sync();
  EXPECT_EQ(Answers(), (std::vector<Answered>{{5, 3, 41}}));
  // 600 ms is enough for the note to count as seen;
  // SpaceTooSoonPassesCountsAsTypingAndCancelsHeldClicks shows that 400 ms is not.
  Advance(600ms);
  EXPECT_TRUE(Server().PressKey(49, true));
  EXPECT_EQ(Answers(), (std::vector<Answered>{{5, 3, 41}, {5, 2, 42}}));
  // A text note of the same id answers with no token.
  h->Bubble(5, true, false, "Done?");
  Sync();
  Advance(3s);
  EXPECT_TRUE(Server().PressKey(49, true));
  EXPECT_EQ(Answers().back(), (Answered{5, 2, 0}));
  h->Leave();
}

TEST_F(Operations, ShowStillOnTheMaxEdgeReportsAScreenChange) {
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("ai", kStill);
  // x 1280 and y 800 lie on kScreen's exclusive Max edge, and display 2 is not the one set, so
  // each call reports kScreenChanged; 1279, 799 is the last pixel inside.
  EXPECT_EQ(h->ShowStill(1, 1280, 10, 1, "").Text(), kScreenChanged);
  EXPECT_EQ(h->ShowStill(1, 10, 800, 1, "").Text(), kScreenChanged);
  EXPECT_EQ(h->ShowStill(2, 10, 10, 1, "").Text(), kScreenChanged);
  EXPECT_FALSE(h->ShowStill(1, 1279, 799, 1, ""));
  h->Leave();
}

TEST_F(Operations, ShowStillAskingWithoutAKeyTapLeavesNoPointer) {
  // A still pointer with question text is refused with kNotShownSafely while the key tap is
  // missing, and no pointer is left behind.
  sim::State::Get().permissions().SetAccessibility(false);
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("ai", kStill);
  EXPECT_EQ(h->ShowStill(1, 10, 10, 1, "Is this it?").Text(), kNotShownSafely);
  EXPECT_TRUE(shown(0).empty());
  EXPECT_FALSE(h->ShowStill(1, 10, 10, 1, "")) << "a pointer alone needs no tap";
  h->Leave();
}

TEST_F(Operations, ShowStillAfterAScreenChangeWaitsForTheNewExclusion) {
  // After ScreenParametersChanged the overlay gets new window numbers whose exclusion is refused;
  // ShowStill reports kNotExcluded before and after the first failure, and succeeds only once the
  // retry 50 ms later works and the excluded version equals the window version.
  std::atomic<bool> succeed{true};
  std::atomic<int> failures{0};
  excludeHook = [&](const std::vector<uint32_t>&) {
    if (succeed.load()) return base::Error();
    ++failures;
    return base::Error("filter change: refused");
  };
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("ai", kStill);
  const std::vector<uint32_t> before = Server().WindowNumbers();
  succeed.store(false);
  Server().ScreenParametersChanged();
  Sync();
  EXPECT_NE(Server().WindowNumbers(), before);
  EXPECT_EQ(h->ShowStill(1, 10, 10, 1, "").Text(), kNotExcluded);
  ASSERT_TRUE(waitFor([&] { return failures.load() == 1; }));
  EXPECT_EQ(h->ShowStill(1, 10, 10, 1, "").Text(), kNotExcluded);
  succeed.store(true);
  TestClock().WaitForTimers(1);
  TestClock().Advance(50ms);
  ASSERT_TRUE(waitFor([] { return RunningVersions().excluded == RunningVersions().window; }));
  EXPECT_FALSE(h->ShowStill(1, 10, 10, 1, ""));
  h->Leave();
}

TEST_F(Operations, InkWithoutAScreenIsStoredAtScaleOne) {
  // Ink from a helper that joined before any screen is stored at scale 1, so its layer stays 353
  // pixels wide, while the same ink after a scale-2 screen is 381.
  std::unique_ptr<Helper> early = MustJoin("early", kAssist);
  early->Ink(1, 1, 0, {{100, 100}}, true, true);
  Sync();
  SetScreen(1, Rect{{0, 0}, {2560, 1600}}, 2);
  std::unique_ptr<Helper> late = MustJoin("late", kAssist);
  late->Ink(1, 1, 0, {{100, 100}}, true, true);
  Sync();
  // Sorted so the check does not depend on the order in which layers are listed.
  std::vector<int> widths;
  for (const auto& info : shown(1)) widths.push_back(info.W);
  std::sort(widths.begin(), widths.end());
  // One point's pixel grown by half the stroke width plus 2, and the
  // surface's margin of 160 on each side: 28 px at scale 1, 56 at scale 2.
  EXPECT_EQ(widths, (std::vector<int>{1 + 2 * 16 + 320, 1 + 2 * 30 + 320}));
  early->Leave();
  late->Leave();
}

using Keys = OverlayTest;

TEST_F(Keys, SpaceTooSoonPassesCountsAsTypingAndCancelsHeldClicks) {
  // Space 400 ms after the note appeared is too soon: it passes to the application, counts as
  // typing, and cancels b's held click with verdict 3 and token 9.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> a = MustJoin("a", kAssist);
  std::unique_ptr<Helper> b = MustJoin("b", kAssist);
  a->Bubble(1, true, false, "Ready?");
  b->HeldClick(2, 300, 300, 9);
  Sync();
  Advance(400ms);
  EXPECT_FALSE(Server().PressKey(49, true));
  EXPECT_FALSE(Server().PressKey(49, false));
  EXPECT_EQ(Answers(), (std::vector<Answered>{{2, 3, 9}}));
  Advance(200ms);
  EXPECT_FALSE(Server().PressKey(49, true)) << "typed 0.2 s ago: not quiet";
  // One second after that last typing the keyboard counts as quiet, and Space answers a's note.
  Advance(1s);
  EXPECT_TRUE(Server().PressKey(49, true));
  EXPECT_EQ(Answers().back(), (Answered{1, 2, 0}));
  a->Leave();
  b->Leave();
}

// A note seen for a second, then nowhere to be placed for a moment: once it
// is back it has been seen only since then.
TEST_F(Keys, ANoteThatStoppedBeingPlacedIsSeenAfreshWhenPlacedAgain) {
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->Bubble(1, true, false, "Ready?");
  Sync();
  ASSERT_EQ(shown(0).size(), 1u);
  Advance(1s);
  // A zero screen unplaces the note; setting the screen again restarts its seen time, so 100 ms
  // later Space passes, but 1200 ms later it answers.
  SetScreen(0, Rect{}, 0);
  Sync();
  ASSERT_EQ(shown(0).size(), 0u);
  SetScreen(1, kScreen, 1);
  Sync();
  ASSERT_EQ(shown(0).size(), 1u);
  Advance(100ms);
  EXPECT_FALSE(Server().PressKey(49, true)) << "placed again only 0.1 s ago";
  EXPECT_FALSE(Server().PressKey(49, false));
  EXPECT_TRUE(Answers().empty());
  Advance(1100ms);
  EXPECT_TRUE(Server().PressKey(49, true));
  EXPECT_EQ(Answers(), (std::vector<Answered>{{1, 2, 0}}));
  h->Leave();
}

TEST_F(Keys, SpaceTakenSwallowsItsRepeatsAndRelease) {
  // Once Space has answered a note, its autorepeats and its release are swallowed too, as long as
  // each repeat comes within 2 s of the one before; 100 ms and 1900 ms both qualify.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->Bubble(1, true, false, "Ready?");
  Sync();
  Advance(600ms);
  EXPECT_TRUE(Server().PressKey(49, true));
  EXPECT_EQ(Answers(), (std::vector<Answered>{{1, 2, 0}}));
  // Autorepeats, each within 2 s of the one before, and the release.
  Advance(100ms);
  EXPECT_TRUE(Server().PressKey(49, true));
  Advance(1900ms);
  EXPECT_TRUE(Server().PressKey(49, true));
  EXPECT_EQ(Server().Taps() & 1, 1) << "the tap stays while a taken key is held";
  EXPECT_TRUE(Server().PressKey(49, false));
  EXPECT_EQ(Answers().size(), 1u);
  // Once released, Space with nothing shown goes to the application.
  EXPECT_FALSE(Server().PressKey(49, true));
  h->Leave();
}

TEST_F(Keys, ShiftSpaceNeverAnswersAndOnlyPressingShiftCountsAsTyping) {
  // Space with flag 0x20000 passes even 2 s after the note appeared; pressing Shift alone counts
  // as typing but releasing it does not, so Space 1.1 s after the press answers.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->Bubble(1, true, false, "Ready?");
  Sync();
  Advance(2s);
  EXPECT_FALSE(Server().PressKey(49, true, 0x20000));
  Advance(1100ms);
  EXPECT_FALSE(Server().ChangeModifiers(0x20000));  // Shift pressed
  Advance(1100ms);
  EXPECT_FALSE(Server().ChangeModifiers(0));  // released: no typing
  EXPECT_TRUE(Server().PressKey(49, true));
  EXPECT_EQ(Answers(), (std::vector<Answered>{{1, 2, 0}}));
  h->Leave();
}

TEST_F(Keys, TaggedEventsAreIgnored) {
  // Events marked by the last argument to PressKey and MoveMouse are ignored: they neither answer
  // nor cancel the held click, which Space then answers with its token 3.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->HeldClick(1, 100, 100, 3);
  Sync();
  Advance(2s);
  EXPECT_FALSE(Server().PressKey(49, true, 0, true));
  EXPECT_FALSE(Server().PressKey(53, true, 0, true));
  Server().MoveMouse(10, 10, true);
  EXPECT_TRUE(Answers().empty());
  EXPECT_TRUE(Server().PressKey(49, true));
  EXPECT_EQ(Answers(), (std::vector<Answered>{{1, 2, 3}}));
  h->Leave();
}

TEST_F(Keys, EscWithNothingVisiblePassesButFiresTheEscapeWatch) {
  // The watch alone keeps the overlay running with its key tap; Esc with nothing visible passes to
  // the application, yet the watch's signal is set once the main queue has run.
  auto watch = WatchEscape();
  ASSERT_TRUE(watch.ok()) << watch.error().Text();
  Advance(2s);
  EXPECT_FALSE(watch->signal->IsSet());
  EXPECT_FALSE(Server().PressKey(53, true));
  Sync();
  EXPECT_TRUE(watch->signal->IsSet());
  // The watch is the only user, so stopping it takes the overlay down.
  watch->stop();
  EXPECT_FALSE(Server().Running());
}

TEST_F(Keys, WatchEscapeFailsWithoutTheKeyTap) {
  // Without Accessibility WatchEscape fails with kNoEscTap and leaves no user behind.
  sim::State::Get().permissions().SetAccessibility(false);
  auto watch = WatchEscape();
  ASSERT_FALSE(watch.ok());
  EXPECT_EQ(watch.error().Text(), kNoEscTap);
  EXPECT_EQ(Users(), 0);
}

TEST_F(Keys, EscOverTwoBoardsWipesBothAndTellsEachHelper) {
  // Esc over both helpers' boards clears both and answers each helper with id 0 and verdict 3; its
  // release is taken as well.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> a = MustJoin("a", kAssist);
  std::unique_ptr<Helper> b = MustJoin("b", kAssist);
  a->Ink(1, 1, 0, {{100, 100}, {200, 200}}, true, true);
  b->Ink(1, 1, 2, {{400, 100}, {500, 200}}, false, false);
  Sync();
  EXPECT_EQ(shown(1).size(), 2u);
  Advance(600ms);
  EXPECT_TRUE(Server().PressKey(53, true));
  Sync();
  EXPECT_EQ(Answers(), (std::vector<Answered>{{0, 3, 0}, {0, 3, 0}}));
  EXPECT_TRUE(shown(1).empty());
  EXPECT_TRUE(Server().PressKey(53, false));
  a->Leave();
  b->Leave();
}

TEST_F(Keys, LocalMouseMovesCancelHeldClicksOnly) {
  // A note alone needs only the key tap; a held click turns the mouse tap on too and answers note
  // 1 with verdict 3; a local mouse move then answers the held click the same way, and every tap
  // goes off.
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->Bubble(1, true, false, "Ready?");
  Sync();
  EXPECT_EQ(Server().Taps(), 1) << "no held click: the mouse tap stays off";
  h->HeldClick(2, 100, 100, 8);
  Sync();
  EXPECT_EQ(Server().Taps(), 3);
  EXPECT_EQ(Answers(), (std::vector<Answered>{{1, 3, 0}}));
  Server().MoveMouse(5, 5);
  Sync();
  EXPECT_EQ(Answers(), (std::vector<Answered>{{1, 3, 0}, {2, 3, 8}}));
  EXPECT_EQ(Server().Taps(), 0);
  h->Leave();
}

// The second display's rectangle, just right of kScreen, for tests that call sim::UseTwoDisplays.
const Rect kRightScreen{{1280, 0}, {2560, 800}};

TEST_F(Keys, AHeldClickOffTheShownScreenIsNeitherShownNorAnsweredBySpace) {
  // The held click's spot is on the unshown left display, so its note is neither placed nor
  // counted as seen; a local Space there only cancels it.
  sim::UseTwoDisplays();
  SetScreen(2, kRightScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->HeldClick(1, 10, 10, 5);  // on the left display, which nobody shows
  Sync();
  EXPECT_TRUE(shown(0).empty()) << "the note must not sit on the edge of another display";
  Advance(1s);
  EXPECT_FALSE(Server().PressKey(kSpaceCode, true)) << "Space answered a note nobody saw";
  EXPECT_FALSE(Server().PressKey(kSpaceCode, false));
  EXPECT_EQ(Answers(), (std::vector<Answered>{{1, 3, 5}})) << "a local key cancels, never clicks";
  h->Leave();
}

TEST_F(Keys, AWaitingHeldClickStopsCountingAsShownWhenTheShownScreenMoves) {
  // When the shown screen moves to the right display, the held click is hidden and no longer
  // counts as seen; a later note beside the off-screen pointer stays hidden too, and Space answers
  // it only after the left screen is shown again and 1 s has passed.
  sim::UseTwoDisplays();
  SetScreen(1, kScreen, 1);
  std::unique_ptr<Helper> h = MustJoin("a");
  h->HeldClick(1, 100, 100, 5);
  Sync();
  EXPECT_EQ(shown(0).size(), 1u);
  SetScreen(2, kRightScreen, 1);  // another viewer shows the other display
  Sync();
  EXPECT_TRUE(shown(0).empty());
  Advance(1s);
  EXPECT_FALSE(Server().PressKey(kSpaceCode, true));
  EXPECT_FALSE(Server().PressKey(kSpaceCode, false));
  EXPECT_EQ(Answers(), (std::vector<Answered>{{1, 3, 5}}));

  h->Bubble(2, true, false, "Ready?");  // a waiting note beside a pointer off the screen
  Sync();
  EXPECT_TRUE(shown(0).empty());
  Advance(1s);
  EXPECT_FALSE(Server().PressKey(kSpaceCode, true));
  EXPECT_FALSE(Server().PressKey(kSpaceCode, false));
  SetScreen(1, kScreen, 1);
  Sync();
  EXPECT_EQ(shown(0).size(), 1u) << "back on the shown screen, the note shows again";
  Advance(1s);
  EXPECT_TRUE(Server().PressKey(kSpaceCode, true));
  EXPECT_TRUE(Server().PressKey(kSpaceCode, false));
  EXPECT_EQ(Answers(), (std::vector<Answered>{{1, 3, 5}, {2, 2, 0}}));
  h->Leave();
}

TEST_F(Service, ARecordMarkWithNoHelperOrdersTheWindowsToTheFront) {
  // With no helper joined, showing a record mark still orders the overlay windows to the front
  // exactly once; the mark is closed before the fixture checks for users.
  SetScreen(1, kScreen, 1);
  auto mark = ShowRecordMark("Ann");
  ASSERT_TRUE(mark.ok()) << mark.error().Text();
  Sync();
  EXPECT_EQ(Server().FrontCount(), 1);
  (*mark)->Close();
}

}  // namespace
}  // namespace kiv::overlay
