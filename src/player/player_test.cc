#include "player/player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "net/pipe.h"
#include "player/test_pictures.h"
#include "player/test_viewer.h"
#include "transport/peer.h"

namespace kiv::player {
namespace {

using namespace std::chrono_literals;

// A picture a fake window prepared, numbered in order of preparing.
struct fakePicture : Picture {
  explicit fakePicture(int n) : serial(n) {}
  int serial;
};

int SerialOf(const PictureRef& p) { return p ? static_cast<fakePicture&>(*p).serial : 0; }

// Records every call as a line, keeps count of pictures still prepared and
// fails where a test scripts it.
class fakeWindow : public Window, public Remarker {
 public:
  std::shared_ptr<base::Event> escaped = std::make_shared<base::Event>();
  base::Error checkErr, prepareErr, showErr;
  std::string remark;
  // While unset, Close blocks: a window that does not close.
  base::Event mayClose;

  explicit fakeWindow(bool closes) {
    if (closes) mayClose.Set();
  }

  base::Error Check() override { return checkErr; }
  void Close() override {
    record("close");
    mayClose.WaitSet();
  }
  std::shared_ptr<base::Event> Escaped() override { return escaped; }
  base::Error Notice(const std::string& text) override {
    record("notice " + text);
    return base::Error();
  }
  base::Result<PictureRef> Prepare(const Image& image) override {
    std::lock_guard lock(mu_);
    if (prepareErr) return prepareErr;
    auto p = std::make_shared<fakePicture>(++prepared_);
    live_.insert(p->serial);
    sizes_.push_back(image.Width);
    cv_.notify_all();
    return PictureRef(p);
  }
  void Release(const PictureRef& picture) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(live_.erase(SerialOf(picture)), 1u) << "released twice or never prepared";
  }
  base::Error Show(const PictureRef& previous, const PictureRef& next, const std::string& file,
                   base::Duration fade) override {
    record("show " + std::to_string(SerialOf(next)) + " from " + std::to_string(SerialOf(previous)) + " file " +
           file + " fade " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(fade).count()));
    return showErr;
  }
  void SetFile(const std::string& name) override { record("file " + name); }
  void SetFullscreen(bool on) override { record(on ? "full on" : "full off"); }
  void SetHidden(bool on) override { record(on ? "hidden on" : "hidden off"); }
  std::string Remark() override { return remark; }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until a call line contains part.
  bool waitForPart(const std::string& part, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(calls_.begin(), calls_.end(), [&](const auto& c) { return c.find(part) != std::string::npos; });
    });
  }
  // Waits until count call lines contain part.
  bool waitForCount(const std::string& part, long count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::count_if(calls_.begin(), calls_.end(),
                           [&](const auto& c) { return c.find(part) != std::string::npos; }) >= count;
    });
  }
  // Waits until count pictures were prepared.
  bool waitPrepared(int count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return prepared_ >= count; });
  }
  bool has(const std::string& line) {
    auto c = calls();
    return std::find(c.begin(), c.end(), line) != c.end();
  }
  // Waits until a call line is recorded.
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::find(calls_.begin(), calls_.end(), line) != calls_.end(); });
  }
  size_t live() {
    std::lock_guard lock(mu_);
    return live_.size();
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  int prepared_ = 0;
  std::set<int> live_;
  std::vector<uint32_t> sizes_;
};

// Hands out the fake windows in order; openErr fails the next opening.
class fakeHost : public Host {
 public:
  base::Result<std::shared_ptr<Window>> OpenWindow(Presentation& p, const proto::AIPresentation&) override {
    std::lock_guard lock(mu_);
    opened.push_back(p.ID);
    if (openErr) return openErr;
    auto w = std::make_shared<fakeWindow>(std::find(neverClose.begin(), neverClose.end(), p.ID) == neverClose.end());
    windows.push_back(w);
    cv_.notify_all();
    return std::shared_ptr<Window>(w);
  }
  std::shared_ptr<fakeWindow> window(size_t i, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return windows.size() > i; });
    return windows.size() > i ? windows[i] : nullptr;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<fakeWindow>> windows;
  std::vector<uint64_t> opened;
  std::vector<uint64_t> neverClose;
  base::Error openErr;
};

using viewer = testing::presentationViewer;

proto::AIPresentation Msg(std::string op, uint64_t id, uint32_t generation = 0, proto::Bytes data = {}) {
  proto::AIPresentation m;
  m.Operation = std::move(op);
  m.ID = id;
  m.Generation = generation;
  m.Data = std::move(data);
  return m;
}

const Presenter kHuman{"relay:ann@example.com", "Ann", true, false};
const Presenter kAI{"ai:bot", "Bot", true, true};

class PlayerTest : public ::testing::Test {
 protected:
  ~PlayerTest() override {
    // The owners end first, so every presentation ends before the player.
    a.reset();
    b.reset();
    player.reset();
  }

  base::Error handle(viewer& v, const Presenter& who, proto::AIPresentation m) {
    return player->Handle(v.session, who, host, m);
  }
  // Starts a picture presentation and waits for its "ready" and "shown".
  void showPicture(viewer& v, const Presenter& who, uint64_t id, uint32_t generation = 0) {
    ASSERT_FALSE(handle(v, who, Msg("show", id, generation, testing::MakePng(4, 4))));
    ASSERT_EQ(v.nextStatus(), "ready");
    ASSERT_EQ(v.nextStatus(), "shown");
  }

  base::LogCapture log;
  std::shared_ptr<fakeHost> host = std::make_shared<fakeHost>();
  base::FakeClock clock;
  std::unique_ptr<Player> player = std::make_unique<Player>("macOS", clock);
  std::unique_ptr<viewer> a = std::make_unique<viewer>();
  std::unique_ptr<viewer> b = std::make_unique<viewer>();
};

TEST_F(PlayerTest, RefusalsNameTheirReason) {
  const std::string assist = "error Presentation requires Assist access and a verified viewer identity.";
  const std::string pictures = "error This computer's player shows pictures and slideshows only.";
  struct Case {
    Presenter who;
    bool viewOnly;
    std::string op;
    std::string want;
  };
  const Case cases[] = {
      {{"", "Nobody", true, false}, false, "show", assist},
      {{"key:ab", "NoAssist", false, false}, false, "show", assist},
      {kHuman, true, "show", assist},
      {kHuman, false, "play", pictures},
      {kHuman, false, "music", pictures},
      {kHuman, true, "music", assist},
  };
  for (const auto& c : cases) {
    a->session->SetViewOnly(c.viewOnly);
    auto m = Msg(c.op, 9, 0, testing::MakePng(2, 2));
    ASSERT_FALSE(handle(*a, c.who, m));
    auto r = a->next();
    ASSERT_TRUE(r.has_value()) << c.op;
    EXPECT_EQ(r->ID, 9u);
    EXPECT_EQ(r->Status + " " + r->Error, c.want) << c.who.Name << " " << c.op;
  }
  EXPECT_TRUE(host->opened.empty());
}

TEST_F(PlayerTest, AnAIWithAssistPresentsOnAViewOnlySession) {
  a->session->SetViewOnly(true);
  showPicture(*a, kAI, 1);
  ASSERT_FALSE(handle(*a, kAI, Msg("stop", 1)));
  EXPECT_EQ(a->nextStatus(), "stopped");
  EXPECT_TRUE(host->window(0)->has("close"));
}

TEST_F(PlayerTest, PictureIsAnsweredReadyPerChunkThenShownWithTheRemark) {
  const proto::Bytes png = testing::MakeNoisyPng(120, 120);
  ASSERT_GT(png.size(), 16384u * 2);
  const size_t chunks = (png.size() + 16383) / 16384;
  for (size_t i = 0; i < chunks; ++i) {
    const size_t at = i * 16384;
    auto m = Msg("show", 3, 0, png.Sub(at, std::min<size_t>(16384, png.size() - at)));
    m.More = i + 1 < chunks;
    m.Fullscreen = true;
    ASSERT_FALSE(handle(*a, kHuman, m));
  }
  for (size_t i = 0; i < chunks; ++i) ASSERT_EQ(a->nextStatus(), "ready") << i;
  EXPECT_EQ(a->nextStatus(), "shown");
  auto w = host->window(0);
  EXPECT_FALSE(w->has("full on"));  // the host opened it full screen from the first message
  EXPECT_TRUE(w->has("show 1 from 0 file  fade 0"));
  // No slide number: the picture was released at once, the window keeps it.
  EXPECT_EQ(w->live(), 0u);
  ASSERT_FALSE(handle(*a, kHuman, Msg("slide", 3, 2, testing::MakePng(3, 3))));
  EXPECT_EQ(a->nextStatus(), "ready");
  ASSERT_FALSE(handle(*a, kHuman, Msg("turn", 3, 2)));
  ASSERT_FALSE(handle(*a, kHuman, Msg("stop", 3)));
  EXPECT_EQ(a->nextStatus(), "stopped");
  EXPECT_EQ(w->calls().size(), 3u);  // hidden off, the one show, close
}

TEST_F(PlayerTest, BadFirstPicturesEndWithTheirText) {
  struct Case {
    proto::Bytes data;
    std::function<void(fakeHost&)> script;
    std::string want;
  };
  const Case cases[] = {
      {proto::Bytes::Copy(std::string_view("not a picture")), nullptr,
       "error Use a PNG or JPEG within the picture size limit."},
      {testing::HeaderOnlyPng(8193, 1), nullptr, "error Use a PNG or JPEG within the picture size limit."},
      {testing::MakePng(4, 4), [](fakeHost& h) { h.openErr = base::Error("The selected screen is unavailable."); },
       "error The selected screen is unavailable."},
  };
  uint64_t id = 20;
  for (const auto& c : cases) {
    if (c.script) c.script(*host);
    ASSERT_FALSE(handle(*a, kHuman, Msg("show", ++id, 0, c.data)));
    if (!c.script) {
      ASSERT_EQ(a->nextStatus(), "ready");
    }
    EXPECT_EQ(a->nextStatus(), c.want);
  }
  EXPECT_TRUE(log.WaitFor("[PRESENT] 23 window: The selected screen is unavailable.", 20s));
}

TEST_F(PlayerTest, AFirstMessageTheInboxRefusesIsAnsweredAndOpensNoWindow) {
  const std::string keepUp = "error The remote player could not keep up. Playback stopped.";
  struct Case {
    size_t size;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {presentation::kInboxBytes, {"ready", "error Use a PNG or JPEG within the picture size limit."}},
      {presentation::kInboxBytes + 1, {keepUp}},
  };
  uint64_t id = 60;
  for (const auto& c : cases) {
    ++id;
    SCOPED_TRACE(c.size);
    ASSERT_FALSE(handle(*a, kHuman, Msg("show", id, 0, proto::Bytes::From(std::vector<uint8_t>(c.size, 'x')))));
    EXPECT_EQ(a->statusesOf(id, c.want.size()), c.want);
  }
  EXPECT_EQ(host->opened, std::vector<uint64_t>{61});
  EXPECT_TRUE(log.WaitFor("[PRESENT] 62 stopped taking its messages; it ends", 5s));

  // A refused first message still replaces the running show, as any new
  // show does.
  showPicture(*a, kHuman, 1);
  ASSERT_FALSE(handle(*a, kHuman, Msg("show", 2, 0, proto::Bytes::From(std::vector<uint8_t>(cases[1].size, 'x')))));
  EXPECT_EQ(a->statusesOf(2, 1), std::vector<std::string>{keepUp});
  EXPECT_EQ(a->statusesOf(1, 1), std::vector<std::string>{"stopped"});
  EXPECT_EQ(host->opened, (std::vector<uint64_t>{61, 1}));
}

TEST_F(PlayerTest, AFailedShowIsAMediaFailureAndAFailedCheckToo) {
  // The window is scripted once its first chunk was taken; the picture is
  // completed afterwards.
  const std::function<void(fakeWindow&)> scripts[] = {
      [](fakeWindow& w) { w.prepareErr = base::Error("no memory"); },
      [](fakeWindow& w) { w.showErr = base::Error("layer refused"); },
      [](fakeWindow& w) { w.checkErr = base::Error("gpu lost"); },
  };
  uint64_t id = 40;
  for (size_t i = 0; i < std::size(scripts); ++i) {
    const proto::Bytes png = testing::MakeNoisyPng(120, 120);
    auto head = Msg("show", ++id, 0, png.Sub(0, 16384));
    head.More = true;
    ASSERT_FALSE(handle(*a, kHuman, head));
    ASSERT_EQ(a->statusesOf(id, 1), std::vector<std::string>{"ready"});
    auto w = host->window(i);
    ASSERT_NE(w, nullptr);
    scripts[i](*w);
    ASSERT_FALSE(handle(*a, kHuman, Msg("show", id, 0, png.Sub(16384, png.size() - 16384))));
    const std::string failed = "error macOS could not display the media.";
    if (i == 2) {
      EXPECT_EQ(a->statusesOf(id, 1), std::vector<std::string>{failed});  // the check fails before the chunk
    } else {
      EXPECT_EQ(a->statusesOf(id, 2), (std::vector<std::string>{"ready", failed}));
    }
    EXPECT_TRUE(w->waitFor("close"));
    EXPECT_EQ(w->live(), 0u);
  }
  EXPECT_TRUE(log.WaitFor("[PRESENT] 41 failed: no memory", 20s));
  EXPECT_TRUE(log.WaitFor("[PRESENT] 42 failed: layer refused", 20s));
}

TEST_F(PlayerTest, ASecondShowStopsTheFirstAndOpensOnlyAfterItsClose) {
  host->neverClose = {1};
  showPicture(*a, kHuman, 1);
  auto first = host->window(0);
  ASSERT_FALSE(handle(*a, kHuman, Msg("show", 2, 0, testing::MakePng(4, 4))));
  ASSERT_TRUE(first->waitFor("close"));
  clock.WaitForTimers(2);  // the new one's wait and the old one's watch
  clock.Advance(600ms);
  EXPECT_EQ(host->window(1, 50ms), nullptr);
  first->mayClose.Set();
  EXPECT_EQ(a->statusesOf(1, 1), std::vector<std::string>{"stopped"});
  EXPECT_EQ(a->statusesOf(2, 2), (std::vector<std::string>{"ready", "shown"}));
  EXPECT_TRUE(log.WaitFor("[PRESENT] 2 waited 600ms for 1 to close", 20s));
}

TEST_F(PlayerTest, AWindowThatNeverClosesHoldsTheNextShowTenSecondsAtMost) {
  host->neverClose = {1};
  showPicture(*a, kHuman, 1);
  auto first = host->window(0);
  ASSERT_FALSE(handle(*a, kHuman, Msg("show", 2, 0, testing::MakePng(4, 4))));
  ASSERT_TRUE(first->waitFor("close"));
  clock.WaitForTimers(2);
  clock.Advance(10s);
  EXPECT_EQ(a->statusesOf(2, 2), (std::vector<std::string>{"ready", "shown"}));
  for (int i = 0; i < 100 && !log.WaitFor("is still open 10 s after it ended", 10ms); ++i) clock.Advance(1s);
  const std::vector<std::string> lines = log.Lines();
  const auto late = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("[PRESENT] 1 has not closed 5 s after it ended (stopped); its tasks: ");
  });
  ASSERT_NE(late, lines.end());
  // On the fake clock the escape watch may not have seen the end yet; the
  // show loop is the task that holds the window.
  EXPECT_NE(late->find("run: showing"), std::string::npos) << *late;
  EXPECT_TRUE(log.WaitFor("[PRESENT] 1 is still open 10 s after it ended", 0ms));

  ASSERT_FALSE(handle(*a, kHuman, Msg("stop", 2)));
  EXPECT_EQ(a->statusesOf(2, 1), std::vector<std::string>{"stopped"});
  first->mayClose.Set();
}

TEST_F(PlayerTest, AStopDuringTheWaitEndsTheNewPresentationAtOnce) {
  host->neverClose = {1};
  showPicture(*a, kHuman, 1);
  auto first = host->window(0);
  ASSERT_FALSE(handle(*a, kHuman, Msg("show", 2, 0, testing::MakePng(4, 4))));
  ASSERT_TRUE(first->waitFor("close"));
  ASSERT_FALSE(handle(*a, kHuman, Msg("stop", 2)));
  EXPECT_EQ(a->statusesOf(2, 1), std::vector<std::string>{"stopped"});
  EXPECT_EQ(host->opened.size(), 1u);
  first->mayClose.Set();
  EXPECT_EQ(a->statusesOf(1, 1), std::vector<std::string>{"stopped"});
}

TEST_F(PlayerTest, AShowRightAfterAStopStartsAnewOnceTheOldWindowClosed) {
  host->neverClose = {1};
  showPicture(*a, kHuman, 1);
  auto first = host->window(0);
  ASSERT_FALSE(handle(*a, kHuman, Msg("stop", 1)));
  ASSERT_TRUE(first->waitFor("close"));
  // The same ID again while the stopped window is still closing.
  ASSERT_FALSE(handle(*a, kHuman, Msg("show", 1, 0, testing::MakePng(4, 4))));
  EXPECT_EQ(host->window(1, 50ms), nullptr);
  host->neverClose.clear();
  first->mayClose.Set();
  // The old one's "stopped" follows its close, so it may come among the new
  // one's answers.
  std::vector<std::string> statuses = a->statusesOf(1, 3);
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"ready", "shown", "stopped"}));
  EXPECT_EQ(host->opened.size(), 2u);
}

TEST_F(PlayerTest, AStopEscOrHangUpEndsTheFirstPicturesDecode) {
  struct seen {
    std::mutex mu;
    std::condition_variable cv;
    size_t started = 0;
    std::vector<base::Error> decoded;
  };
  auto state = std::make_shared<seen>();
  player->decode = [state](const proto::Bytes& data, const base::Context& scope) {
    {
      std::lock_guard lock(state->mu);
      ++state->started;
    }
    state->cv.notify_all();
    // A long decode is still running when the presentation ends.
    (void)scope.WaitDone();
    auto image = DecodePicture(data, scope);
    {
      std::lock_guard lock(state->mu);
      state->decoded.push_back(image.ok() ? base::Error() : image.error());
    }
    state->cv.notify_all();
    return image;
  };
  struct Case {
    std::string name;
    viewer* v;
    std::function<void(uint64_t)> end;
    std::string answer;  // none after a hang-up
  };
  const Case cases[] = {
      {"stop", a.get(), [&](uint64_t id) { ASSERT_FALSE(handle(*a, kHuman, Msg("stop", id))); }, "stopped"},
      {"Esc", a.get(), [&](uint64_t id) { host->window(id - 1)->escaped->Set(); }, "esc"},
      {"hang-up", b.get(), [&](uint64_t) { b->hangUp(); }, ""},
  };
  uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ASSERT_FALSE(handle(*c.v, kHuman, Msg("show", id, 0, testing::MakePng(64, 64))));
    ASSERT_EQ(c.v->nextStatus(), "ready");
    {
      std::unique_lock lock(state->mu);
      ASSERT_TRUE(state->cv.wait_for(lock, 5s, [&] { return state->started == id; }));
    }
    c.end(id);
    if (!c.answer.empty()) {
      EXPECT_EQ(c.v->statusesOf(id, 1), std::vector<std::string>{c.answer});
    }
    std::unique_lock lock(state->mu);
    ASSERT_TRUE(state->cv.wait_for(lock, 5s, [&] { return state->decoded.size() == id; }));
    EXPECT_TRUE(state->decoded.back().Is(base::ErrCanceled()));
  }
  EXPECT_TRUE(log.WaitFor("[PRESENT] 3 ended: disconnected", 5s));
  EXPECT_EQ(b->waiting(), 0u);
  for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(host->window(i)->waitForPart("show ", 0ms)) << i;
}

TEST_F(PlayerTest, TheSameViewerOnTwoSessionsStartsAnewAndForeignOrdersAreIgnored) {
  showPicture(*a, kHuman, 1);
  // From the other session, with the running ID: ignored, not applied.
  ASSERT_FALSE(handle(*b, kHuman, Msg("stop", 1)));
  auto view = Msg("view", 1);
  view.Fullscreen = true;
  ASSERT_FALSE(handle(*b, kHuman, view));
  ASSERT_FALSE(handle(*a, kHuman, Msg("stop", 7)));  // another ID
  ASSERT_EQ(host->window(0)->calls().size(), 2u);    // hidden off, the show
  // A show with the same ID from the other session is a new presentation.
  ASSERT_FALSE(handle(*b, kHuman, Msg("show", 1, 0, testing::MakePng(4, 4))));
  EXPECT_EQ(a->statusesOf(1, 1), std::vector<std::string>{"stopped"});
  EXPECT_EQ(b->statusesOf(1, 2), (std::vector<std::string>{"ready", "shown"}));
  EXPECT_EQ(host->opened.size(), 2u);
}

TEST_F(PlayerTest, EarlyViewsApplyOnceWithTheLaterValues) {
  host->neverClose = {1};
  showPicture(*a, kHuman, 1);
  auto first = host->window(0);
  ASSERT_FALSE(handle(*a, kHuman, Msg("show", 2, 0, testing::MakePng(4, 4))));
  auto view = Msg("view", 2);
  view.Fullscreen = true;
  view.Hidden = true;
  view.Name = "a.png";
  ASSERT_FALSE(handle(*a, kHuman, view));
  view.Hidden = false;
  view.Name = "";  // keeps the caption
  ASSERT_FALSE(handle(*a, kHuman, view));
  first->mayClose.Set();
  EXPECT_EQ(a->statusesOf(2, 2), (std::vector<std::string>{"ready", "shown"}));
  const auto calls = host->window(1)->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"full on", "hidden off", "file a.png"}));
}

TEST_F(PlayerTest, TheOwnersEndClosesTheWindowAndSendsNothing) {
  showPicture(*a, kHuman, 1);
  a->hangUp();
  EXPECT_TRUE(host->window(0)->waitFor("close"));
  EXPECT_TRUE(log.WaitFor("[PRESENT] 1 ended: disconnected", 20s));
  EXPECT_EQ(a->waiting(), 0u);
}

TEST_F(PlayerTest, EscapeAtTheScreenEndsWithEsc) {
  showPicture(*a, kHuman, 1);
  host->window(0)->escaped->Set();
  EXPECT_EQ(a->nextStatus(), "esc");
  EXPECT_TRUE(log.WaitFor("[PRESENT] 1 closed at the screen (Esc or ×)", 20s));
}

TEST_F(PlayerTest, LosingPermissionEndsTheShowAsDisconnected) {
  showPicture(*a, kHuman, 1);
  a->session->SetViewOnly(true);
  clock.WaitForTimers(1);  // the show loop's tick
  clock.Advance(100ms);
  EXPECT_EQ(a->nextStatus(), "disconnected");
}

// A decode hook that can hold chosen pictures (by data size) and counts the
// decodes running at once.
class decodeHook {
 public:
  base::Result<Image> operator()(const proto::Bytes& data, const base::Context& scope) {
    {
      std::unique_lock lock(mu_);
      maxAtOnce_ = std::max(maxAtOnce_, ++running_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_.contains(data.size()); });
      --running_;
    }
    return DecodePicture(data, scope);
  }
  void hold(size_t size) {
    std::lock_guard lock(mu_);
    held_.insert(size);
  }
  // Lets every held picture go, so no decode outlives a failed test.
  void letAll() {
    std::lock_guard lock(mu_);
    held_.clear();
    cv_.notify_all();
  }
  void let(size_t size) {
    std::lock_guard lock(mu_);
    held_.erase(size);
    cv_.notify_all();
  }
  void waitStarted(int n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int maxAtOnce() {
    std::lock_guard lock(mu_);
    return maxAtOnce_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<size_t> held_;
  int running_ = 0, maxAtOnce_ = 0, started_ = 0;
};

class SlideshowTest : public PlayerTest {
 protected:
  ~SlideshowTest() override { hook->letAll(); }
  void SetUp() override {
    showPicture(*a, kHuman, 1, 1);
    w = host->window(0);
    // Once the first picture shows, so that the hook sees the slides only.
    player->decode = [hook = hook](const proto::Bytes& data, const base::Context& scope) {
      return (*hook)(data, scope);
    };
  }
  // Uploads slide n as a side x side PNG and waits for its "ready".
  proto::Bytes upload(uint32_t n, uint32_t side, const std::string& name = "") {
    auto m = Msg("slide", 1, n, testing::MakePng(side, side));
    m.Name = name.empty() ? "s" + std::to_string(n) + ".png" : name;
    EXPECT_FALSE(handle(*a, kHuman, m));
    EXPECT_EQ(a->nextStatus(), "ready");
    return m.Data;
  }
  void turn(uint32_t n, bool fade) {
    auto m = Msg("turn", 1, n);
    m.Fade = fade;
    ASSERT_FALSE(handle(*a, kHuman, m));
  }
  void stop() {
    ASSERT_FALSE(handle(*a, kHuman, Msg("stop", 1)));
    EXPECT_EQ(a->nextStatus(), "stopped");
    ASSERT_TRUE(w->waitFor("close"));
  }

  std::shared_ptr<decodeHook> hook = std::make_shared<decodeHook>();
  std::shared_ptr<fakeWindow> w;
};

TEST_F(SlideshowTest, TurnsFadeFromTheShownSlide) {
  upload(2, 5);
  hook->waitStarted(1);
  turn(2, true);
  // Picture 1 is the first; slide 2 was prepared second.
  EXPECT_TRUE(w->waitFor("show 2 from 1 file s2.png fade 2"));
  turn(2, true);  // the slide already shown: no fade
  EXPECT_TRUE(w->waitFor("show 2 from 0 file s2.png fade 0"));
  turn(1, false);
  EXPECT_TRUE(w->waitFor("show 1 from 0 file  fade 0"));
  stop();
  EXPECT_EQ(w->live(), 0u);
}

TEST_F(SlideshowTest, ATurnToADecodingSlideShowsItWhenReadyUnlessALaterTurnWins) {
  // The hook holds pictures by file size, so the three slides must differ.
  const size_t big = testing::MakePng(6, 6).size();
  const size_t other = testing::MakePng(5, 5).size();
  const size_t huge = testing::MakePng(64, 64).size();
  ASSERT_TRUE(big != other && big != huge && other != huge);
  hook->hold(big);
  upload(2, 6);
  upload(3, 5);
  hook->waitStarted(2);
  turn(2, true);  // still decoding: pending
  hook->let(big);
  // Which picture number slide 2 got depends on which decode finished first.
  EXPECT_TRUE(w->waitForPart(" from 1 file s2.png fade 2"));

  hook->hold(huge);
  upload(4, 64);
  hook->waitStarted(3);
  turn(4, false);  // pending
  turn(3, false);  // ready: shown at once, the turn to 4 forgotten
  EXPECT_TRUE(w->waitForPart(" from 0 file s3.png fade 0"));
  hook->let(huge);
  for (int i = 0; i < 500 && w->live() < 4; ++i) std::this_thread::sleep_for(1ms);
  turn(4, false);  // shown now, and only now
  ASSERT_TRUE(w->waitForPart("file s4.png"));
  const auto calls = w->calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.find("s4.png") != std::string::npos; }), 1);
  stop();
  EXPECT_EQ(w->live(), 0u);
}

// A turn to a ready slide forgets the turn before it to a slide still
// decoding: that slide shows only when turned to again. The show loop takes a
// finished decode before any later message, so once the slide uploaded after
// the late decode was answered, that decode was taken.
TEST_F(SlideshowTest, ATurnToAReadySlideForgetsAnEarlierTurnStillDecoding) {
  const size_t slow = testing::MakePng(64, 64).size();
  ASSERT_NE(slow, testing::MakePng(5, 5).size());
  upload(3, 5);
  turn(3, false);
  ASSERT_TRUE(w->waitForCount("file s3.png", 1));
  hook->hold(slow);
  upload(4, 64);
  hook->waitStarted(2);
  turn(4, false);  // still decoding: pending
  turn(3, false);  // ready: shown at once, the turn to 4 forgotten
  ASSERT_TRUE(w->waitForCount("file s3.png", 2));
  hook->let(slow);
  ASSERT_TRUE(w->waitPrepared(3));
  upload(5, 6);
  turn(3, false);
  ASSERT_TRUE(w->waitForCount("file s3.png", 3));
  EXPECT_FALSE(w->waitForCount("file s4.png", 1, 0ms)) << "a forgotten turn won";
  turn(4, false);
  EXPECT_TRUE(w->waitForCount("file s4.png", 1));
  stop();
  EXPECT_EQ(w->live(), 0u);
}

// A turn that waited for its slide is spent once the slide showed: the
// slide uploaded again under its number shows only when turned to.
TEST_F(SlideshowTest, AWaitingTurnIsSpentOnceItsSlideShowed) {
  const size_t slow = testing::MakePng(64, 64).size();
  hook->hold(slow);
  upload(2, 64);
  hook->waitStarted(1);
  turn(2, false);  // still decoding: pending
  hook->let(slow);
  ASSERT_TRUE(w->waitForCount("file s2.png", 1));
  upload(2, 5, "again.png");
  ASSERT_TRUE(w->waitPrepared(3));
  upload(3, 6);  // answered once the decode before it was taken
  turn(3, false);
  ASSERT_TRUE(w->waitForCount("file s3.png", 1));
  EXPECT_FALSE(w->waitForCount("file again.png", 1, 0ms)) << "a spent turn showed it";
  turn(2, false);
  EXPECT_TRUE(w->waitForCount("file again.png", 1));
  stop();
  EXPECT_EQ(w->live(), 0u);
}

TEST_F(SlideshowTest, TheFifthSlideDropsTheLeastRecent) {
  upload(2, 2);
  upload(3, 3);
  upload(4, 4);
  upload(5, 5);  // 1 was used least recently
  turn(1, false);
  EXPECT_TRUE(log.WaitFor("[PRESENT] 1 turned to slide 1, which it does not hold", 5s));
  stop();
  EXPECT_EQ(w->live(), 0u);
}

TEST_F(SlideshowTest, AReplacedSlidesLateDecodeIsReleasedNeverShown) {
  const size_t slow = testing::MakePng(8, 8).size();
  hook->hold(slow);
  upload(2, 8, "old.png");
  hook->waitStarted(1);
  upload(2, 3, "new.png");
  turn(2, false);
  EXPECT_TRUE(w->waitFor("show 2 from 0 file new.png fade 0"));
  hook->let(slow);
  upload(3, 2);  // a marker after the late decode
  stop();
  for (const auto& c : w->calls()) EXPECT_EQ(c.find("old.png"), std::string::npos) << c;
  EXPECT_EQ(w->live(), 0u);
}

TEST_F(SlideshowTest, ASlideThatIsNoPictureShowsACardAndFadesNothing) {
  auto m = Msg("slide", 1, 2, proto::Bytes::Copy(std::string_view("plain text")));
  m.Name = "notes.txt";
  ASSERT_FALSE(handle(*a, kHuman, m));
  EXPECT_EQ(a->nextStatus(), "ready");
  hook->waitStarted(1);
  upload(3, 4);  // handled after slide 2's decode finished
  turn(2, true);
  EXPECT_TRUE(w->waitFor("notice This picture cannot be shown: Use a PNG or JPEG within the picture size limit."));
  EXPECT_TRUE(w->has("file notes.txt"));
  turn(3, true);  // from a failed slide: no fade
  EXPECT_TRUE(w->waitFor("show 2 from 0 file s3.png fade 0"));
  stop();
}

TEST_F(SlideshowTest, ManySlidesDecodeTwoAtATimeAndAllAreReleased) {
  const size_t size = testing::MakePng(64, 64).size();
  hook->hold(size);
  for (uint32_t n = 2; n < 22; ++n) upload(n, 64);
  hook->waitStarted(2);
  // A slide's "ready" goes out before the loop takes it in, so the loop may
  // still be behind the last upload; the line of a turn sent after them says
  // it has handled them all. That turn also drops slide 18.
  turn(99, false);
  ASSERT_TRUE(log.WaitFor("[PRESENT] 1 turned to slide 99, which it does not hold", 5s));
  hook->let(size);
  turn(21, false);
  EXPECT_TRUE(w->waitForPart("file s21.png fade 0"));
  stop();
  EXPECT_LE(hook->maxAtOnce(), 2);
  // Slides dropped while they waited for their turn were never decoded: only
  // the first two, slide 21 and at most the two others still held (the stop
  // may come before they start).
  EXPECT_GE(hook->started(), 3);
  EXPECT_LE(hook->started(), 5);
  EXPECT_EQ(w->live(), 0u);
}

TEST_F(PlayerTest, SlidesBeforeTheFirstPictureAreDropped) {
  const proto::Bytes png = testing::MakeNoisyPng(120, 120);
  auto head = Msg("show", 1, 1, png.Sub(0, 16384));
  head.More = true;
  ASSERT_FALSE(handle(*a, kHuman, head));
  ASSERT_FALSE(handle(*a, kHuman, Msg("slide", 1, 2, testing::MakePng(3, 3))));
  ASSERT_FALSE(handle(*a, kHuman, Msg("show", 1, 1, png.Sub(16384, png.size() - 16384))));
  EXPECT_EQ(a->statusesOf(1, 3), (std::vector<std::string>{"ready", "ready", "shown"}));
  ASSERT_FALSE(handle(*a, kHuman, Msg("turn", 1, 2)));
  EXPECT_TRUE(log.WaitFor("[PRESENT] 1 turned to slide 2, which it does not hold", 5s));
}

}  // namespace
}  // namespace kiv::player
