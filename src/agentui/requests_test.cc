/*
 * Tests Requests with a recording panel, log and clock. Each viewer's Authorize runs on its own
 * async task. Panel records shows, hides and log lines under one lock and lets the test wait for a
 * count or a line. JumpClock moves time either by firing timers (fake.Advance) or by moving only
 * the reading (jump). The cases cover time-outs with and without authentication, clicks, late
 * answers, one prompt at a time, do-not-disturb switched off, viewers leaving, shell labels, the
 * panel-less NewRequests and one short real-clock run.
 */
#include "agentui/requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "base/log.h"

namespace kiv::agentui {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The "who" text of the log lines: the quoted label "user · host", then " at " and the address.
constexpr char kAnn[] = "\"ann \u00b7 mac\" at 10.0.0.1:5000";
constexpr char kBob[] = "\"bob \u00b7 pc\" at 10.0.0.2:6000";

proto::Hello MakeHello(std::string host, std::string user,
                       proto::SessionKind kind = proto::SessionKind::Screen) {
  proto::Hello hello;
  hello.Kind = kind;
  hello.Hostname = std::move(host);
  hello.Username = std::move(user);
  return hello;
}

// A FakeClock whose reading can be moved ahead without firing any timer, so
// an answer can reach the wait after its deadline has passed.
class JumpClock final : public base::Clock {
 public:
  // Now adds jump while WakeAt takes it away again, so wakes stay tied to the fake timeline. If a
  // wait armed for reading 30 s has jump set to 30 s, Now reads 30 s while the wake still fires
  // only at fake 30 s.
  base::TimePoint Now() const override { return fake.Now() + jump.load(); }
  base::Timer AfterFunc(base::Duration d, std::function<void()> fn) override {
    return fake.AfterFunc(d, std::move(fn));
  }
  base::Timer EveryFunc(base::Duration period, std::function<void()> fn) override {
    return fake.EveryFunc(period, std::move(fn));
  }
  base::Timer WakeAt(const std::shared_ptr<base::Waker>& waker, base::TimePoint t) override {
    return fake.WakeAt(waker, t - jump.load());
  }

  base::FakeClock fake;
  std::atomic<base::Duration> jump{base::Duration(0)};
};

// Records what the panel was asked to do and what was logged.
class Panel {
 public:
  void Show(const RequestPrompt& prompt) {
    std::lock_guard<std::mutex> lock(mu_);
    shows_.push_back(prompt);
    cv_.notify_all();
  }
  void Hide(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    hides_.push_back(id);
    cv_.notify_all();
  }
  void Log(std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    logs_.emplace_back(line);
    cv_.notify_all();
  }

  // Waits until n shows were recorded and returns them.
  std::vector<RequestPrompt> WaitShows(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The 20 s bound turns a stuck run into a failure rather than a hang. All shows so far are
    // returned, not just the first n.
    EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return shows_.size() >= n; }))
        << "waiting for show " << n;
    return shows_;
  }
  void WaitLog(const std::string& line) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(
        lock, 20s, [&] { return std::find(logs_.begin(), logs_.end(), line) != logs_.end(); }))
        << "waiting for log line " << line;
  }
  std::vector<RequestPrompt> Shows() {
    std::lock_guard<std::mutex> lock(mu_);
    return shows_;
  }
  std::vector<uint64_t> Hides() {
    std::lock_guard<std::mutex> lock(mu_);
    return hides_;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RequestPrompt> shows_;
  std::vector<uint64_t> hides_;
  std::vector<std::string> logs_;
};

class RequestsTest : public ::testing::Test {
 protected:
  RequestsTest() {
    RequestsConfig config;
    // enabled reads an atomic, so a test can switch do-not-disturb while Authorize runs on another
    // thread.
    config.enabled = [this] { return doNotDisturb.load(); };
    config.show = [this](const RequestPrompt& p) { panel.Show(p); };
    config.hide = [this](uint64_t id) { panel.Hide(id); };
    config.logf = [this](std::string_view line) { panel.Log(line); };
    config.clock = &clock;
    requests = std::make_unique<Requests>(std::move(config));
  }

  struct Viewer {
    // Every viewer has its own cancellable context; calling scope.second stands for the viewer
    // leaving.
    std::pair<base::Context, base::CancelFunc> scope = base::WithCancel(base::Context());
    std::future<base::Error> result;
  };

  // Starts Authorize for a viewer on a task of its own.
  std::unique_ptr<Viewer> Ask(proto::Hello hello, std::string address, bool authenticated = true) {
    auto viewer = std::make_unique<Viewer>();
    base::Context ctx = viewer->scope.first;
    // hello and address are captured by value, so the task does not depend on the caller's
    // arguments.
    viewer->result = std::async(std::launch::async, [this, ctx, hello, address, authenticated] {
      return requests->Authorize(ctx, hello, address, authenticated);
    });
    return viewer;
  }
  std::unique_ptr<Viewer> AskAnn(bool authenticated = true) {
    return Ask(MakeHello("mac", "ann"), "10.0.0.1:5000", authenticated);
  }
  std::unique_ptr<Viewer> AskBob() { return Ask(MakeHello("pc", "bob"), "10.0.0.2:6000"); }

  // Waits until the prompt's n-th show was made and its wait and countdown
  // are armed on the clock.
  void WaitPrompted(size_t shows) {
    panel.WaitShows(shows);
    // Two timers, the wait's deadline and the countdown ticker, must both be armed before the test
    // advances the clock, or a tick could be missed.
    clock.fake.WaitForTimers(2);
  }

  static bool Pending(std::future<base::Error>& result) {
    // A result not ready within 20 ms counts as still blocked; this shows only that Authorize had
    // not returned at that moment.
    return result.wait_for(20ms) == std::future_status::timeout;
  }

  std::atomic<bool> doNotDisturb{true};
  JumpClock clock;
  Panel panel;
  std::unique_ptr<Requests> requests;
};

TEST(RequestPromptTest, Countdown) {
  EXPECT_EQ((RequestPrompt{1, "a", "b", 30, false}).Countdown(),
            "Automatically allowing in 30 seconds.");
  // The text is not made singular: 1 gives "1 seconds".
  EXPECT_EQ((RequestPrompt{1, "a", "b", 1, true}).Countdown(),
            "Automatically refusing in 1 seconds.");
}

TEST_F(RequestsTest, DoNotDisturbOffLetsInSilently) {
  doNotDisturb = false;
  // An unauthenticated viewer gets in too, since nobody is asked.
  auto viewer = AskAnn(false);
  EXPECT_FALSE(viewer->result.get());
  // Once the viewer's context is cancelled, Authorize returns the cancellation even with
  // do-not-disturb off.
  viewer->scope.second();
  EXPECT_TRUE(requests->Authorize(viewer->scope.first, MakeHello("mac", "ann"), "x", true)
                  .Is(base::ErrCanceled()));
  EXPECT_TRUE(panel.Logs().empty());
  EXPECT_TRUE(panel.Shows().empty());
  EXPECT_TRUE(panel.Hides().empty());
}

TEST_F(RequestsTest, NoAnswerLetsAnAuthenticatedViewerIn) {
  auto viewer = AskAnn();
  // Show n comes at n - 1 seconds of fake time, carrying 31 - n: 30 down to 1 over 29 advances.
  for (int shown = 1; shown <= 30; ++shown) {
    WaitPrompted(static_cast<size_t>(shown));
    if (shown < 30) clock.fake.Advance(1s);
  }
  EXPECT_TRUE(Pending(viewer->result));
  // The 30th second reaches the deadline and the authenticated viewer gets in by default.
  clock.fake.Advance(1s);
  EXPECT_FALSE(viewer->result.get());

  std::vector<RequestPrompt> shows = panel.Shows();
  // The countdown may show once more with 0 before stop takes effect, hence at least 30 shows,
  // with 0 for any extra.
  ASSERT_GE(shows.size(), 30u);
  for (size_t i = 0; i < shows.size(); ++i) {
    const int want = i < 30 ? static_cast<int>(30 - i) : 0;
    EXPECT_EQ(shows[i], (RequestPrompt{1, "ann \u00b7 mac", "10.0.0.1:5000", want, false}));
  }
  EXPECT_EQ(shows[0].Countdown(), "Automatically allowing in 30 seconds.");
  EXPECT_THAT(panel.Hides(), ElementsAre(1u));
  EXPECT_THAT(panel.Logs(),
              ElementsAre(std::string("[ADMISSION] request from ") + kAnn,
                          std::string("[ADMISSION] allowed ") + kAnn + ": no answer in 30s"));
  // The ticker has stopped and the wait's timer is gone, so nothing is left on the clock.
  EXPECT_EQ(clock.fake.PendingTimers(), 0u) << "the countdown stopped";
}

TEST_F(RequestsTest, NoAnswerRefusesAnUnauthenticatedViewer) {
  auto viewer = AskAnn(false);
  WaitPrompted(1);
  // One 29 s advance yields a further show, yet the viewer still waits until the 30th second.
  clock.fake.Advance(29s);
  panel.WaitShows(2);
  EXPECT_TRUE(Pending(viewer->result));
  clock.fake.Advance(1s);
  EXPECT_TRUE(viewer->result.get().Is(admission::ErrRefused()));

  std::vector<RequestPrompt> shows = panel.Shows();
  EXPECT_EQ(shows[0].Countdown(), "Automatically refusing in 30 seconds.");
  for (const auto& shown : shows) EXPECT_TRUE(shown.RefuseOnTimeout);
  EXPECT_THAT(panel.Hides(), ElementsAre(1u));
  EXPECT_EQ(panel.Logs().back(),
            std::string("[ADMISSION] disallowed ") + kAnn + ": no answer in 30s");
}

TEST_F(RequestsTest, AllowAndDisallowClicked) {
  struct Case {
    bool allow;
    bool authenticated;
    std::string log;
  };
  const std::vector<Case> cases = {
      {true, true, std::string("[ADMISSION] allowed ") + kAnn + " (Allow clicked)"},
      {true, false, std::string("[ADMISSION] allowed ") + kAnn + " (Allow clicked)"},
      {false, true, std::string("[ADMISSION] disallowed ") + kAnn + " (Disallow clicked)"},
      {false, false, std::string("[ADMISSION] disallowed ") + kAnn + " (Disallow clicked)"},
  };
  // Every case is a new prompt, so IDs run 1 to 4 in order, matching serial_.
  uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    ++id;
    const size_t before = panel.Shows().size();
    auto viewer = AskAnn(c.authenticated);
    WaitPrompted(before + 1);
    // id + 1 is not the current prompt, so answer drops it.
    requests->Decide(id + 1, !c.allow);  // not the current prompt: ignored
    requests->Decide(id, c.allow);
    // The first answer's reason is already recorded, so this opposite answer is dropped.
    requests->Decide(id, !c.allow);  // a second answer: ignored
    base::Error err = viewer->result.get();
    EXPECT_EQ(err.Is(admission::ErrRefused()), !c.allow);
    // Once somebody answers, authentication plays no part: only the click decides.
    EXPECT_EQ(static_cast<bool>(err), !c.allow);
    EXPECT_EQ(panel.Shows()[before].ID, id);
    EXPECT_EQ(panel.Hides().back(), id);
    EXPECT_EQ(panel.Logs().back(), c.log);
  }
}

TEST_F(RequestsTest, AnswerAfterTheDeadlineCountsAsNone) {
  auto ann = AskAnn();
  WaitPrompted(1);
  // The reading jumps to the deadline without firing the deadline timer, so the Disallow below
  // arrives too late. The authenticated default, allow, decides, and the log shows no answer.
  clock.jump = 30s;
  requests->Decide(1, false);
  EXPECT_FALSE(ann->result.get());
  EXPECT_EQ(panel.Logs().back(), std::string("[ADMISSION] allowed ") + kAnn + ": no answer in 30s");

  // jump goes back to 0 so the next prompt's deadline is armed from the fake clock's true reading.
  clock.jump = base::Duration(0);
  // Counted before the request: its prompt may be shown before the next
  // line runs.
  const size_t shown = panel.Shows().size();
  auto stranger = AskAnn(false);
  WaitPrompted(shown + 1);
  clock.jump = 30s;
  // The mirror case: a late Allow for an unauthenticated viewer leaves the refusing default in
  // place.
  requests->Decide(2, true);
  EXPECT_TRUE(stranger->result.get().Is(admission::ErrRefused()));
  EXPECT_EQ(panel.Logs().back(),
            std::string("[ADMISSION] disallowed ") + kAnn + ": no answer in 30s");
}

TEST_F(RequestsTest, OnePromptAtATime) {
  auto ann = AskAnn();
  WaitPrompted(1);
  auto bob = AskBob();
  panel.WaitLog(std::string("[ADMISSION] request from ") + kBob);
  EXPECT_TRUE(Pending(bob->result));
  // Bob has logged his request but is blocked on the turn, so only Ann's two timers exist.
  EXPECT_EQ(clock.fake.PendingTimers(), 2u) << "only one prompt counts down";
  // A tick proves that later shows still carry Ann's ID only.
  clock.fake.Advance(1s);
  panel.WaitShows(2);
  for (const auto& shown : panel.Shows())
    EXPECT_EQ(shown.ID, 1u) << "bob waits for the turn unseen";

  requests->Decide(1, true);
  EXPECT_FALSE(ann->result.get());
  // Ann's prompt was shown twice, at once and after one tick.
  EXPECT_EQ(panel.WaitShows(3)[2], (RequestPrompt{2, "bob \u00b7 pc", "10.0.0.2:6000", 30, false}));
  requests->Decide(1, true);  // the old prompt's button: ignored
  requests->Decide(2, false);
  EXPECT_TRUE(bob->result.get().Is(admission::ErrRefused()));
  // One hide per prompt, in the order the prompts ended.
  EXPECT_THAT(panel.Hides(), ElementsAre(1u, 2u));
}

TEST_F(RequestsTest, DoNotDisturbSwitchedOffWhileViewersWait) {
  auto ann = AskAnn();
  WaitPrompted(1);
  auto bob = AskBob();
  panel.WaitLog(std::string("[ADMISSION] request from ") + kBob);

  // do-not-disturb goes off before Release. Ann is released through answer with ID 0, and Bob,
  // once he gets the turn, is let in by begin's check without a prompt.
  doNotDisturb = false;
  requests->Release();
  EXPECT_FALSE(ann->result.get());
  EXPECT_FALSE(bob->result.get());
  panel.WaitLog(std::string("[ADMISSION] allowed ") + kAnn + " (Do not disturb switched off)");
  panel.WaitLog(std::string("[ADMISSION] allowed ") + kBob + ": Do not disturb is off");
  for (const auto& shown : panel.Shows()) EXPECT_EQ(shown.ID, 1u) << "bob is never prompted";
  // Only Ann's prompt was begun, so there is only one hide.
  EXPECT_THAT(panel.Hides(), ElementsAre(1u));

  requests->Release();  // nothing current: nothing happens
}

TEST_F(RequestsTest, ViewerLeavingWhilePromptedFreesTheTurn) {
  auto ann = AskAnn();
  WaitPrompted(1);
  auto bob = AskBob();
  panel.WaitLog(std::string("[ADMISSION] request from ") + kBob);

  // Ann leaves while prompted: her wait ends with the cancellation, her prompt is hidden, and the
  // turn passes to Bob, who becomes prompt 2.
  ann->scope.second();
  EXPECT_TRUE(ann->result.get().Is(base::ErrCanceled()));
  panel.WaitLog(std::string("[ADMISSION] ") + kAnn + " left before an answer");
  EXPECT_EQ(panel.Hides().front(), 1u);

  panel.WaitShows(2);
  EXPECT_EQ(panel.Shows().back().ID, 2u) << "the next viewer is prompted";
  requests->Release();
  EXPECT_FALSE(bob->result.get());
}

TEST_F(RequestsTest, ViewerLeavingWhileWaitingForItsTurn) {
  auto ann = AskAnn();
  WaitPrompted(1);
  auto bob = AskBob();
  panel.WaitLog(std::string("[ADMISSION] request from ") + kBob);
  // Bob leaves while blocked in Push; he is logged as leaving before his turn and Ann's prompt is
  // not touched.
  bob->scope.second();
  EXPECT_TRUE(bob->result.get().Is(base::ErrCanceled()));
  EXPECT_EQ(panel.Logs().back(),
            std::string("[ADMISSION] ") + kBob + " left while waiting for its turn");

  requests->Decide(1, true);
  EXPECT_FALSE(ann->result.get());
  for (const auto& shown : panel.Shows()) EXPECT_EQ(shown.ID, 1u);
}

TEST_F(RequestsTest, ShellViewerLabel) {
  auto viewer = Ask(MakeHello("mac", "ann", proto::SessionKind::Shell), "10.0.0.1:5000");
  WaitPrompted(1);
  // A shell session's label gains "· Shell" after "user · host".
  EXPECT_EQ(panel.Shows()[0].Peer, "ann \u00b7 mac \u00b7 Shell");
  requests->Decide(1, true);
  EXPECT_FALSE(viewer->result.get());
}

TEST(HeadlessRequestsTest, RefusesEveryViewerWhileDoNotDisturbIsOn) {
  base::LogCapture log;
  bool dnd = true;
  std::unique_ptr<Requests> requests = NewRequests([&] { return dnd; });
  // NewRequests has no show, so while do-not-disturb is on every viewer is refused with one log
  // line.
  base::Error err =
      requests->Authorize(base::Context(), MakeHello("mac", "ann"), "10.0.0.1:5000", true);
  EXPECT_TRUE(err.Is(admission::ErrRefused()));
  EXPECT_EQ(err.Text(), "connection refused");
  EXPECT_THAT(log.Lines(),
              ElementsAre(std::string("[ADMISSION] Do not disturb is on and there is no menu bar "
                                      "to ask in: refused ") +
                          kAnn));
  dnd = false;
  // With do-not-disturb off, the viewer is let in and no further line is logged.
  EXPECT_FALSE(
      requests->Authorize(base::Context(), MakeHello("mac", "ann"), "10.0.0.1:5000", false));
  EXPECT_EQ(log.Lines().size(), 1u);
}

// The one real-time run: a short time-out on the system clock.
TEST(RealClockRequestsTest, ShortTimeoutRunsOut) {
  // A real system clock with a 120 ms time-out and a 20 ms tick.
  std::vector<int> seconds;
  std::mutex mu;
  std::vector<std::string> logs;
  RequestsConfig config;
  config.enabled = [] { return true; };
  config.show = [&](const RequestPrompt& p) {
    std::lock_guard<std::mutex> lock(mu);
    seconds.push_back(p.Seconds);
  };
  config.hide = [](uint64_t) {};
  config.logf = [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    logs.emplace_back(line);
  };
  config.timeout = 120ms;
  config.tick = 20ms;
  Requests requests(std::move(config));
  EXPECT_FALSE(requests.Authorize(base::Context(), MakeHello("mac", "ann"), "10.0.0.1:5000", true));
  std::lock_guard<std::mutex> lock(mu);
  // On a loaded machine no tick may come within the 120 ms: the prompt is
  // shown at least once all the same.
  ASSERT_FALSE(seconds.empty());
  // The first show happens at once with at most 120 ms left, which secondsLeft rounds up to 1.
  EXPECT_EQ(seconds.front(), 1);
  // gofmt::Duration writes the 120 ms time-out as "120ms".
  EXPECT_EQ(logs.back(), std::string("[ADMISSION] allowed ") + kAnn + ": no answer in 120ms");
}

}  // namespace
}  // namespace kiv::agentui
