/*
 * Tests the key rules: a table drives Guard::Key through single down events at 10 s with set ages
 * of the last typing, of what is visible and of what waits, checking the decision and whether
 * lastOther moved. Further tests follow one taken key through repeats and its release, and run
 * press, cancelHeld and visible on small desks, recording every sink call in order so the order of
 * answers is checked too.
 */
#include "overlay/guard.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace kiv::overlay {
namespace {

using namespace std::chrono_literals;

// An hour past zero, so subtracting a few seconds never reaches the zero time, which the rules
// read as "none".
const base::TimePoint T0 = base::TimePoint{} + 1h;

base::TimePoint at(base::Duration d) { return T0 + d; }

// One down event for the table. countsAsTyping says whether Key must move lastOther to now.
struct keyCase {
  const char* what;
  int key;
  bool modifier;
  base::Duration lastOther;  // before now; zero: never
  base::Duration visibleFor;  // zero: nothing visible
  base::Duration waitingFor;  // zero: nothing waiting
  int want;
  bool countsAsTyping;
};

TEST(Guard, KeyTable) {
  const keyCase cases[] = {
      {"Space on a note waiting 0.6 s", kSpaceKey, false, {}, 600ms, 600ms, kSpaceTaken, false},
      {"Space on a note waiting 0.4 s", kSpaceKey, false, {}, 400ms, 400ms, kPass, true},
      {"Space on exactly 0.5 s", kSpaceKey, false, {}, 500ms, 500ms, kSpaceTaken, false},
      {"Space after typing 0.9 s ago", kSpaceKey, false, 900ms, 2s, 2s, kPass, true},
      {"Space after typing 1 s ago", kSpaceKey, false, 1s, 2s, 2s, kSpaceTaken, false},
      {"Shift+Space", kSpaceKey, true, {}, 2s, 2s, kPass, true},
      {"Space with only ink visible", kSpaceKey, false, {}, 2s, {}, kPass, true},
      {"Esc with ink visible", kEscKey, false, {}, 2s, {}, kEscTaken, false},
      {"Esc with nothing visible", kEscKey, false, {}, {}, {}, kPass, true},
      {"another key", 0 + 256, false, {}, 2s, 2s, kPass, true},
  };
  for (const keyCase& c : cases) {
    SCOPED_TRACE(c.what);
    Guard g;
    const base::TimePoint now = at(10s);
    // A zero lastOther duration leaves lastOther at zero, meaning nothing was ever typed, which
    // counts as quiet.
    if (c.lastOther != base::Duration::zero()) g.lastOther = now - c.lastOther;
    const base::TimePoint visible =
        c.visibleFor == base::Duration::zero() ? base::TimePoint{} : now - c.visibleFor;
    const base::TimePoint waiting =
        c.waitingFor == base::Duration::zero() ? base::TimePoint{} : now - c.waitingFor;
    const base::TimePoint before = g.lastOther;
    EXPECT_EQ(g.Key(c.key, true, c.modifier, now, visible, waiting), c.want);
    EXPECT_EQ(g.lastOther, c.countsAsTyping ? now : before);
  }
}

// Trace: taken at 1 s; the repeat at 1.5 s renews the hold; 3.4 s is 1.9 s later, so it is still
// swallowed; at 5 s only 1.6 s have passed, so Holding is true until the release erases the key.
// Nothing here moves lastOther, so Esc at 7 s is quiet; by 9 s its 2 s are up.
TEST(Guard, TakenKeySwallowsRepeatsAndReleaseForTwoSeconds) {
  Guard g;
  const base::TimePoint shown = at(0s);
  EXPECT_EQ(g.Key(kSpaceKey, true, false, at(1s), shown, shown), kSpaceTaken);
  // Autorepeats keep the key taken, each one pushing the 2 s on.
  EXPECT_EQ(g.Key(kSpaceKey, true, false, at(1500ms), {}, {}), kSwallow);
  EXPECT_EQ(g.Key(kSpaceKey, true, false, at(3400ms), {}, {}), kSwallow);
  EXPECT_TRUE(g.Holding(at(5s)));
  EXPECT_EQ(g.Key(kSpaceKey, false, false, at(5s), {}, {}), kSwallow);
  EXPECT_FALSE(g.Holding(at(5s)));
  // A release nobody took passes.
  EXPECT_EQ(g.Key(kSpaceKey, false, false, at(6s), {}, {}), kPass);
  EXPECT_EQ(g.Key(kEscKey, true, false, at(7s), shown, {}), kEscTaken);
  EXPECT_FALSE(g.Holding(at(9s)));
}

// One sink call, with the desk compared by address.
struct recorded {
  const Desk* desk;
  uint32_t id;
  Verdict verdict;
  uint64_t token;
  bool operator==(const recorded&) const = default;
};

class GuardPress : public ::testing::Test {
 protected:
  AnswerSink Sink() {
    return [this](const Desk& d, uint32_t id, Verdict v, uint64_t token) {
      got.push_back({&d, id, v, token});
    };
  }
  static Note waiting(uint32_t id, base::TimePoint shown) {
    Note n;
    n.ID = id;
    n.Text = "ok?";
    n.Wait = true;
    n.Shown = shown;
    return n;
  }
  std::vector<recorded> got;
};

// At 1 s, a has been seen for 1 s and is answered; b (0.3 s) and c (Shown zero) keep their notes.
// The press is still taken because a is the oldest waiting note.
TEST_F(GuardPress, SpaceAnswersOnlyNotesSeenForHalfASecond) {
  Desk a;
  Desk b;
  Desk c;
  a.scene.Bubble = waiting(1, at(0s));
  b.scene.Bubble = waiting(2, at(700ms));  // seen 0.3 s at the press
  c.scene.Bubble = waiting(3, {});         // never placed
  Guard g;
  EXPECT_EQ(press(g, kSpaceKey, true, false, at(1s), {&a, &b, &c}, Sink()), kSpaceTaken);
  EXPECT_EQ(got, (std::vector<recorded>{{&a, 1, 2, 0}}));
  EXPECT_FALSE(a.scene.Bubble);
  EXPECT_TRUE(b.scene.Bubble);
  EXPECT_TRUE(c.scene.Bubble);
}

// a lost only ink, so it gets one (0, 3); b's held note is answered first with its token, then (0,
// 3). idle had nothing, so it gets no call and full stays false.
TEST_F(GuardPress, EscWipesEveryBoardAndTellsEachHelper) {
  Desk a;
  Desk b;
  Desk idle;
  for (Desk* d : {&a, &b}) {
    d->board.Add(7, 1, 0, {{10, 10}, {40, 40}}, true, false, at(0s), 1);
    d->boardShown = true;
    d->boardSince = at(0s);
  }
  b.scene.Bubble = waiting(9, at(0s));
  b.scene.Bubble->Held = true;
  b.scene.Bubble->Token = 77;
  Guard g;
  EXPECT_EQ(press(g, kEscKey, true, false, at(1s), {&a, &b, &idle}, Sink()), kEscTaken);
  EXPECT_EQ(got, (std::vector<recorded>{{&a, 0, 3, 0}, {&b, 9, 3, 77}, {&b, 0, 3, 0}}));
  EXPECT_TRUE(a.board.Empty());
  EXPECT_TRUE(b.board.Empty());
  EXPECT_TRUE(a.full);
  EXPECT_FALSE(idle.full);
}

// The second call finds no held click and returns false; the plain waiting note is never touched.
TEST_F(GuardPress, CancelHeldDropsOnlyHeldClicksWithTheirTokens) {
  Desk held;
  Desk note;
  held.scene.Bubble = waiting(4, at(0s));
  held.scene.Bubble->Held = true;
  held.scene.Bubble->Token = 12;
  note.scene.Bubble = waiting(5, at(0s));
  EXPECT_TRUE(cancelHeld({&held, &note}, Sink()));
  EXPECT_EQ(got, (std::vector<recorded>{{&held, 4, 3, 12}}));
  EXPECT_TRUE(note.scene.Bubble);
  EXPECT_FALSE(cancelHeld({&held, &note}, Sink()));
}

TEST(GuardVisible, OldestVisibleAndWaiting) {
  Desk board;
  board.board.Add(1, 1, 0, {{1, 1}}, false, false, at(0s), 1);
  board.boardSince = at(2s);
  // The copy is made before boardShown is set, so it stays hidden and its earlier 1 s does not
  // count.
  Desk hiddenBoard = board;
  hiddenBoard.boardSince = at(1s);
  board.boardShown = true;
  Desk timed;
  timed.scene.Bubble = Note{};
  timed.scene.Bubble->Shown = at(3s);
  Desk wait;
  wait.scene.Bubble = Note{};
  wait.scene.Bubble->Wait = true;
  wait.scene.Bubble->Shown = at(4s);
  // oldest is the minimum of 2 s (shown board), 3 s and 4 s (the notes); waiting comes only from
  // the waiting note. An empty list gives two zeros.
  const auto [oldest, waiting] = visible({&board, &hiddenBoard, &timed, &wait});
  EXPECT_EQ(oldest, at(2s));
  EXPECT_EQ(waiting, at(4s));
  EXPECT_EQ(visible({}), std::make_pair(base::TimePoint{}, base::TimePoint{}));
}

}  // namespace
}  // namespace kiv::overlay
