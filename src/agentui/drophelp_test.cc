/*
 * Tests the Drophelp consent model, its action ring and the headless window together. A question
 * asked with Ask blocks until a click pushed onto the action queue with that question's id answers
 * it. Sessions, permissions and the end action show up as records the window hands over, or as log
 * lines and quits. Worker threads call the model while the test thread serves the main queue
 * through Eventually and AskedID. ActOnQueuedClicks acts as a barrier, because the click loop
 * handles clicks one at a time in queue order.
 */
#include "agentui/drophelp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agentui/drophelp_ring.h"
#include "agentui/drophelp_test_util.h"
#include "base/context.h"
#include "buildinfo/buildinfo.h"

namespace kiv::agentui {
namespace {

using headless::DrophelpRecord;
using ::testing::ElementsAre;

// Ask blocks until a click, a cancel or Close answers it, so it runs on its own thread. The model
// is captured by reference and must outlive the future; the context and strings are copied into
// the lambda.
std::future<base::Result<Consent>> AskAsync(Drophelp& model, const base::Context& ctx,
                                            std::string who, std::string detail) {
  return std::async(std::launch::async,
                    [&model, ctx, who, detail] { return model.Ask(ctx, who, detail); });
}

// Runs when the click loop starts it, counting how often.
struct Counter {
  std::atomic<int> runs{0};
  // The returned function captures this, so each counter must outlive every run of it; the tests
  // reset model, which joins those runs, before their counters leave scope.
  std::function<void()> fn() {
    return [this] { ++runs; };
  }
};

// Fills every slot with action i+1 and id 100+i, then checks that a push into the full ring
// returns false.
TEST(DrophelpRingTest, HoldsThirtyTwoInOrderAndRefusesMore) {
  DrophelpRing ring;
  for (int i = 0; i < DrophelpRing::kSlots; ++i) EXPECT_TRUE(ring.Push(i + 1, 100 + i));
  EXPECT_FALSE(ring.Push(99, 99));
  uint64_t id = 0;
  // Wait hands back the oldest action and stores its id: action 1 with id 100 comes out first.
  EXPECT_EQ(ring.Wait(&id), 1);
  EXPECT_EQ(id, 100u);
  // One slot freed: the ring wraps around and keeps the order.
  EXPECT_TRUE(ring.Push(50, 500));
  // The remaining actions 2..kSlots leave in push order, and the wrapped (50, 500) comes out after
  // them.
  for (int i = 1; i < DrophelpRing::kSlots; ++i) {
    EXPECT_EQ(ring.Wait(&id), i + 1);
    EXPECT_EQ(id, 100u + i);
  }
  EXPECT_EQ(ring.Wait(&id), 50);
  EXPECT_EQ(id, 500u);
  // Once closed, Wait returns -1 instead of blocking, and Push refuses.
  ring.Close();
  EXPECT_EQ(ring.Wait(&id), -1);
  EXPECT_FALSE(ring.Push(1, 1));
}

// Starting the model pushes exactly one record, equal to a default record except for the
// connecting state.
TEST_F(DrophelpTest, FirstStateShowsConnectingAndCheckingWithLogoAndVersion) {
  std::vector<DrophelpRecord> all = Records();
  ASSERT_EQ(all.size(), 1u);
  DrophelpRecord want;
  want.State = "Connecting to the support server…";
  EXPECT_EQ(all[0], want);
  // Runs the posted apply, version and logo tasks, so the logo size and title are set before they
  // are read.
  sim::MainQueue::Get().Drain();
  int w = 0, h = 0;
  EXPECT_TRUE(headless::DrophelpLogo(&w, &h));
  EXPECT_EQ(w, 371);
  EXPECT_GT(h, 0);
  EXPECT_EQ(headless::DrophelpTitle(), "Kiv Remote Drophelp " + buildinfo::Display());
}

// Two denies for one question: the first answers it, and the second must find no question to act
// on.
TEST_F(DrophelpTest, DenyTwiceAnswersOnceAndNeverTheNextQuestion) {
  auto first = AskAsync(*model, base::Context::Background(), "ann@example.com", "Ann's PC");
  const uint64_t firstID = AskedID();
  ASSERT_NE(firstID, 0u);
  EXPECT_EQ(Last().Ask, "ann@example.com wants to connect");
  EXPECT_EQ(Last().AskDetail, "Ann's PC");
  DrophelpActionQueue().Push(kDrophelpDeny, firstID);
  DrophelpActionQueue().Push(kDrophelpDeny, firstID);
  base::Result<Consent> got = first.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Consent::Deny);
  // Makes sure the duplicate deny was consumed before the next question exists.
  ASSERT_NO_FATAL_FAILURE(ActOnQueuedClicks());
  EXPECT_EQ(Last().Request, 0u);

  // Clicks for the answered question do not touch the next one.
  auto second = AskAsync(*model, base::Context::Background(), "ann@example.com", "again");
  const uint64_t secondID = AskedID();
  EXPECT_NE(secondID, firstID);
  // A stale View for the first id is ignored. Control for the second id answers it, so the View
  // queued after it changes nothing.
  DrophelpActionQueue().Push(kDrophelpView, firstID);
  DrophelpActionQueue().Push(kDrophelpControl, secondID);
  DrophelpActionQueue().Push(kDrophelpView, secondID);
  got = second.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Consent::Control);
}

// Cancelling the context withdraws the question: Ask returns ErrCanceled and the question
// disappears.
TEST_F(DrophelpTest, AWithdrawnQuestionIgnoresItsClicks) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto asked = AskAsync(*model, ctx, "bob@example.com", "");
  const uint64_t id = AskedID();
  cancel();
  base::Result<Consent> got = asked.get();
  EXPECT_TRUE(got.error().Is(base::ErrCanceled()));
  EXPECT_EQ(Last().Request, 0u);
  const size_t before = Records().size();
  // A click for the withdrawn id adds no record of its own. The two new records are
  // ActOnQueuedClicks' own question being shown and then cleared.
  DrophelpActionQueue().Push(kDrophelpControl, id);
  ASSERT_NO_FATAL_FAILURE(ActOnQueuedClicks());
  // Only the question that waited for the click came and went.
  EXPECT_EQ(Records().size(), before + 2);
}

// SetPermissions(true, false) shows as Screen 1 and Accessibility 0. Repeating the same values
// pushes no record.
TEST_F(DrophelpTest, UnchangedValuesPushNothing) {
  model->SetPermissions(true, false);
  EXPECT_EQ(Last().Screen, 1);
  EXPECT_EQ(Last().Accessibility, 0);
  const size_t before = Records().size();
  model->SetPermissions(true, false);
  EXPECT_EQ(Records().size(), before);
  // An empty Kiv ID after a known one neither clears it nor pushes a record, so only the first
  // call adds one.
  model->SetKivID("123 456 789");
  model->SetKivID("");
  EXPECT_EQ(Records().size(), before + 1);
  EXPECT_EQ(Last().KivID, "123 456 789");
}

// During a session, Ask fails at once with ErrAnotherSupporter and shows no question.
TEST_F(DrophelpTest, AskWhileASessionShowsIsRefusedAndTheWindowStays) {
  Drophelp::ReleaseFunc release = model->Connected("ann@example.com", true, {}, {});
  const size_t before = Records().size();
  base::Result<Consent> got =
      model->Ask(base::Context::Background(), "bob@example.com", "Bob's Mac");
  EXPECT_TRUE(got.error().Is(ErrAnotherSupporter()));
  EXPECT_EQ(got.error().Text(), "another supporter is connected");
  EXPECT_EQ(Records().size(), before);
  // Release works once: the second call pushes nothing, and the single new record clears Session.
  release();
  release();
  EXPECT_EQ(Records().size(), before + 1);
  EXPECT_EQ(Last().Session, 0u);
}

// A second Ask while one waits is refused and leaves the first question showing. Close then fails
// the waiting Ask with ErrDrophelpClosed.
TEST_F(DrophelpTest, AskWhileAQuestionWaitsIsRefused) {
  auto first = AskAsync(*model, base::Context::Background(), "ann@example.com", "");
  const uint64_t id = AskedID();
  base::Result<Consent> got = model->Ask(base::Context::Background(), "bob@example.com", "");
  EXPECT_TRUE(got.error().Is(ErrAnotherSupporter()));
  EXPECT_EQ(Last().Request, id);
  model->Close();
  EXPECT_TRUE(first.get().error().Is(ErrDrophelpClosed()));
}

// Close may be called twice. An Ask after it still shows its question briefly (two records: the
// question, then none) before failing.
TEST_F(DrophelpTest, AfterCloseAskFailsAtOnceAndItsQuestionComesAndGoes) {
  model->Close();
  model->Close();
  EXPECT_TRUE(model->Closed());
  const size_t before = Records().size();
  base::Result<Consent> got = model->Ask(base::Context::Background(), "ann@example.com", "");
  EXPECT_TRUE(got.error().Is(ErrDrophelpClosed()));
  EXPECT_EQ(got.error().Text(), "Drophelp was closed");
  std::vector<DrophelpRecord> all = Records();
  ASSERT_EQ(all.size(), before + 2);
  EXPECT_NE(all[before].Request, 0u);
  EXPECT_EQ(all[before].Ask, "ann@example.com wants to connect");
  EXPECT_EQ(all[before + 1].Request, 0u);
}

// Allow view yields ViewOnly, and Connected for the same name picks up the detail given when the
// question was asked.
TEST_F(DrophelpTest, SessionLinesFollowViewOnlyRecordingAndTheAskedDetail) {
  auto asked = AskAsync(*model, base::Context::Background(), "ann@example.com", "Ann's PC");
  DrophelpActionQueue().Push(kDrophelpView, AskedID());
  ASSERT_EQ(*asked.get(), Consent::ViewOnly);
  Drophelp::ReleaseFunc release = model->Connected("ann@example.com", true, {}, {});
  DrophelpRecord r = Last();
  EXPECT_NE(r.Session, 0u);
  EXPECT_EQ(r.Connected, "Connected: ann@example.com");
  EXPECT_EQ(r.SessionDetail, "Ann's PC");
  EXPECT_EQ(r.Mode, "can see this Mac (no control)");
  EXPECT_TRUE(r.ViewOnly);
  // Recording true turns the connected line into the recording line.
  model->Recording("ann@example.com", true);
  EXPECT_EQ(Last().Connected, "● Recording: ann@example.com");
  // Another who changes nothing, but the unchanged state is pushed again.
  const size_t before = Records().size();
  model->Recording("bob@example.com", false);
  ASSERT_EQ(Records().size(), before + 1);
  EXPECT_EQ(Last(), Records()[before - 1]);
  release();
}

// Of three grants, only the one for the live session id runs grant, once. The end-session click
// for id+1 is ignored, and the one for id runs end.
TEST_F(DrophelpTest, GrantClearsViewOnlyOnceAndEndRunsOnATask) {
  Counter grant, end;
  Drophelp::ReleaseFunc release = model->Connected("ann@example.com", true, grant.fn(), end.fn());
  const uint64_t id = Last().Session;
  DrophelpActionQueue().Push(kDrophelpGrant, id);
  DrophelpActionQueue().Push(kDrophelpGrant, id);
  DrophelpActionQueue().Push(kDrophelpGrant, id + 1);
  DrophelpActionQueue().Push(kDrophelpEndSession, id + 1);
  DrophelpActionQueue().Push(kDrophelpEndSession, id);
  // Grant and end run on tasks the click loop starts, so the test waits for them while serving the
  // main queue.
  ASSERT_TRUE(Eventually([&] { return end.runs == 1 && grant.runs == 1; }));
  EXPECT_FALSE(Last().ViewOnly);
  EXPECT_EQ(Last().Mode, "can see and control this Mac");
  release();
  model.reset();  // joins the tasks the click loop started
  EXPECT_EQ(grant.runs, 1);
  EXPECT_EQ(end.runs, 1);
}

// Before SetActions, the reopen and screen clicks have nothing to run, and CanReopen stays false.
TEST_F(DrophelpTest, PermissionAndReopenActionsRunOnlyWhenSet) {
  EXPECT_FALSE(Last().CanReopen);
  DrophelpActionQueue().Push(kDrophelpReopen, 0);
  DrophelpActionQueue().Push(kDrophelpAskScreen, 0);
  ASSERT_NO_FATAL_FAILURE(ActOnQueuedClicks());
  Counter screen, access, reopen;
  // With an empty reopen action, CanReopen stays false and the reopen click runs nothing. The
  // unknown action 42 is ignored.
  model->SetActions({screen.fn(), access.fn(), {}});
  EXPECT_FALSE(Last().CanReopen);
  DrophelpActionQueue().Push(kDrophelpAskScreen, 0);
  DrophelpActionQueue().Push(kDrophelpAskAccess, 0);
  DrophelpActionQueue().Push(kDrophelpReopen, 0);
  DrophelpActionQueue().Push(42, 0);
  ASSERT_NO_FATAL_FAILURE(ActOnQueuedClicks());
  ASSERT_TRUE(Eventually([&] { return screen.runs == 1 && access.runs == 1; }));
  // Once a reopen action is set, CanReopen turns true and the click runs it.
  model->SetActions(screen.fn(), access.fn(), reopen.fn());
  EXPECT_TRUE(Last().CanReopen);
  DrophelpActionQueue().Push(kDrophelpReopen, 0);
  ASSERT_TRUE(Eventually([&] { return reopen.runs == 1; }));
  model.reset();  // joins the tasks the click loop started
  EXPECT_EQ(screen.runs, 1);
  EXPECT_EQ(access.runs, 1);
  EXPECT_EQ(reopen.runs, 1);
  // No permission or reopen click ever quits.
  EXPECT_EQ(Quits(), 0);
}

TEST_F(DrophelpTest, EndActionLogsItsReasonClosesAndQuits) {
  struct Case {
    uint64_t id;
    const char* line;
  };
  // Ids 1, 2 and 3 pick their reason lines; the unknown id 7 falls back to the window-closed line.
  const Case cases[] = {
      {1, "[DROPHELP] ending: the window was closed"},
      {2, "[DROPHELP] ending: Quit (menu, Dock, logout or System Settings)"},
      {3, "[DROPHELP] ending: End Drophelp"},
      {7, "[DROPHELP] ending: the window was closed"},
  };
  std::vector<std::string> want;
  for (const Case& c : cases) {
    DrophelpActionQueue().Push(kDrophelpEnd, c.id);
    want.push_back(c.line);
    // Each end push is awaited by its quit before the next one, so every push logs and quits in
    // turn.
    ASSERT_TRUE(Eventually([&] { return Quits() == static_cast<int>(want.size()); }));
    EXPECT_EQ(Logged(), want);
  }
  EXPECT_TRUE(model->Closed());
}

// One ask more than kDrophelpDetails, each denied: viewer0's detail is the oldest and is dropped,
// while viewer1's is kept.
TEST_F(DrophelpTest, OnlyTheSixteenNewestDetailsAreKept) {
  for (size_t i = 0; i <= kDrophelpDetails; ++i) {
    const std::string who = "viewer" + std::to_string(i);
    auto asked = AskAsync(*model, base::Context::Background(), who, "detail of " + who);
    DrophelpActionQueue().Push(kDrophelpDeny, AskedID());
    ASSERT_TRUE(asked.get().ok());
  }
  Drophelp::ReleaseFunc release = model->Connected("viewer1", false, {}, {});
  EXPECT_EQ(Last().SessionDetail, "detail of viewer1");
  release();
  release = model->Connected("viewer0", false, {}, {});
  EXPECT_EQ(Last().SessionDetail, "");
  release();
}

// Three threads change different fields concurrently. Records must keep each field's change order
// and end with every final value.
TEST_F(DrophelpTest, ConcurrentSettersKeepTheOrderOfTheirChanges) {
  constexpr int kRounds = 200;
  std::vector<std::thread> setters;
  setters.emplace_back([this] {
    for (int i = 1; i <= kRounds; ++i) model->SetState("state " + std::to_string(i));
  });
  setters.emplace_back([this] {
    for (int i = 1; i <= kRounds; ++i) model->SetKivID(std::to_string(i));
  });
  setters.emplace_back([this] {
    for (int i = 1; i <= kRounds; ++i) model->SetRelayState("relay" + std::to_string(i), i % 2, "");
  });
  for (std::thread& t : setters) t.join();
  // Each field only moves forward from record to record, and the last
  // record holds every last value.
  int state = 0, id = 0, relay = 0;
  for (const DrophelpRecord& r : Records()) {
    // Turns "state N", the plain ID number and "relayN" (past its five-letter prefix) into N. A
    // field not yet set counts as 0.
    const int s = r.State.rfind("state ", 0) == 0 ? std::stoi(r.State.substr(6)) : 0;
    const int k = r.KivID.empty() ? 0 : std::stoi(r.KivID);
    const int l = r.Server.empty() ? 0 : std::stoi(r.Server.substr(5));
    ASSERT_GE(s, state);
    ASSERT_GE(k, id);
    ASSERT_GE(l, relay);
    state = s;
    id = k;
    relay = l;
  }
  EXPECT_EQ(Last().State, "state 200");
  EXPECT_EQ(Last().KivID, "200");
  EXPECT_EQ(Last().Server, "relay200");
}

}  // namespace
}  // namespace kiv::agentui
