#include "sim/person_script.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/main_queue.h"
#include "sim/person.h"
#include "sim/scene.h"
#include "sim/scene_journal.h"
#include "sim/state.h"

namespace kiv::sim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A GUI session, the main queue on a fake clock and the scene journalled
// into a temporary file.
class SceneJournalTest : public ::testing::Test {
 protected:
  SceneJournalTest() {
    char pattern[] = "/tmp/kiv-scene-journal-XXXXXX";
    dir_ = mkdtemp(pattern);
    Config config = DefaultConfig();
    config.GuiSession = true;
    State::Get().Reset(config);
    MainQueue::Get().UseClock(clock_);
    MainQueue::Get().Drain();
    Scene::Get().Reset();
    SceneJournal::Get().SetPath(path());
  }
  ~SceneJournalTest() override {
    MainQueue::Get().Drain();
    SceneJournal::Get().SetPath("");
    Scene::Get().Reset();
    MainQueue::Get().UseClock(base::SystemClock());
    State::Get().Reset(DefaultConfig());
    std::filesystem::remove_all(dir_);
  }

  std::string path() const { return dir_ + "/scene.jsonl"; }

  std::string text() const {
    std::ifstream in(path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The journal's lines without their times.
  std::vector<json> lines() const {
    std::vector<json> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      json parsed = json::parse(line);
      EXPECT_TRUE(parsed["t_ms"].is_number_integer()) << line;
      parsed.erase("t_ms");
      out.push_back(parsed);
    }
    return out;
  }

  // Runs the main queue until done holds (the person's thread posts while
  // the test waits); the minute only guards against a hang.
  static bool DrainUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      MainQueue::Get().Drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
  }

  base::FakeClock clock_;
  std::string dir_;
};

// Joins the person's thread however the test ends: a wait the test left
// pending times out on the fake clock.
class Joined {
 public:
  Joined(std::thread& person, base::FakeClock& clock) : person_(person), clock_(clock) {}
  ~Joined() {
    if (!person_.joinable()) return;
    clock_.Advance(std::chrono::hours(1));
    MainQueue::Get().Drain();
    person_.join();
  }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;

 private:
  std::thread& person_;
  base::FakeClock& clock_;
};

Control Make(const std::string& id, const std::string& kind, const std::string& text) {
  Control c;
  c.ID = id;
  c.Kind = kind;
  c.Text = text;
  return c;
}

TEST_F(SceneJournalTest, WindowsControlsMenusAndBeepsAsTheyChangeWithSecretsMasked) {
  MainQueue::Get().Post([] {
    AppWindow w;
    w.ID = "relay";
    w.Title = "Relay";
    Control box = Make("relay.box", "checkbox", "Share");
    box.On = true;
    Control hidden = Make("relay.hint", "label", "not shown");
    hidden.Hidden = true;
    w.Controls = {Make("relay.line", "label", "No relay"), Make("relay.secret", "secureField", ""),
                  box, hidden, Make("relay.paper", "drawing", "a yellow square")};
    Scene::Get().PutWindow(w);
    Scene::Get().OrderFront("relay", true);
  });
  MainQueue::Get().Drain();
  person::Type("relay.secret", "h:1#pin!s3cret");
  MainQueue::Get().Post([] {
    Scene::Get().Change("relay", [](AppWindow& w) { w.Find("relay.line")->Text = "Connected"; });
    // Nothing the journal shows changes: no line.
    Scene::Get().Change("relay", [](AppWindow& w) { w.Frame.X = 40; });
    StatusItem item;
    item.ID = "status";
    item.Image.Description = "idle";
    item.Tooltip = "tip";
    MenuLine header;
    header.Title = "Kiv Remote";
    header.Tag = 4;
    MenuLine separator;
    separator.Separator = true;
    item.Menu = {header, separator};
    Scene::Get().PutStatusItem(item);
    Scene::Get().Record("beep");
    Scene::Get().OrderOut("relay");
  });
  MainQueue::Get().Drain();

  const std::vector<json> got = lines();
  const std::vector<json> want = {
      {{"event", "window"},
       {"id", "relay"},
       {"shown", true},
       {"title", "Relay"},
       {"controls", {{"relay.line", "No relay"}, {"relay.secret", ""}, {"relay.box", true}}}},
      {{"event", "control"},
       {"window", "relay"},
       {"id", "relay.secret"},
       {"text", "••••"},
       {"enabled", true}},
      {{"event", "control"},
       {"window", "relay"},
       {"id", "relay.line"},
       {"text", "Connected"},
       {"enabled", true}},
      {{"event", "menu"},
       {"item", "status"},
       {"lines",
        {{{"title", "Kiv Remote"}, {"kind", 4}, {"enabled", true}, {"checked", false}},
         {{"title", ""}, {"kind", 1}, {"enabled", false}, {"checked", false}}}},
       {"icon", "idle"},
       {"tooltip", "tip"}},
      {{"event", "beep"}},
      {{"event", "window"},
       {"id", "relay"},
       {"shown", false},
       {"title", "Relay"},
       {"controls", {{"relay.line", "Connected"}, {"relay.secret", "••••"}, {"relay.box", true}}}},
  };
  EXPECT_EQ(json(got), json(want)) << text();
  EXPECT_EQ(text().find("s3cret"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SceneJournalTest, ThePersonWaitsForEachTargetAndSkipsOneThatNeverComes) {
  std::atomic<int> clicks{0};
  const std::vector<PersonAct> acts = [] {
    std::vector<PersonAct> out;
    EXPECT_FALSE(ParsePersonActs(json::parse(R"([
      {"click": "w.ok"},
      {"click": "w.never", "timeout_ms": 1000},
      {"click": "w.ok", "delay_ms": 200}
    ])"),
                                 &out));
    return out;
  }();
  std::thread person([&] { RunPersonActs(acts, clock_); });

  MainQueue::Get().Post([&] {
    AppWindow w;
    w.ID = "w";
    Control ok = Make("w.ok", "button", "OK");
    ok.Action = [&](Trigger) { ++clicks; };
    w.Controls = {ok};
    Scene::Get().PutWindow(w);
  });
  MainQueue::Get().Drain();
  EXPECT_EQ(clicks.load(), 0) << "not clicked while the window is not shown";
  MainQueue::Get().Post([] { Scene::Get().OrderFront("w", false); });
  ASSERT_TRUE(DrainUntil([&] { return clicks.load() == 1 && lines().size() >= 2; }));

  clock_.WaitForTimers(1);  // the wait for w.never
  clock_.Advance(1s);
  clock_.WaitForTimers(1);  // the delay before the last click
  clock_.Advance(200ms);
  ASSERT_TRUE(DrainUntil([&] { return clicks.load() == 2 && lines().size() >= 4; }));
  person.join();

  std::vector<json> acted;
  for (const json& l : lines()) {
    if (l["event"] == "act") acted.push_back(l);
  }
  EXPECT_EQ(json(acted), json::parse(R"([
    {"event": "act", "verb": "click", "target": "w.ok", "done": true},
    {"event": "act", "verb": "click", "target": "w.never", "done": false},
    {"event": "act", "verb": "click", "target": "w.ok", "done": true}
  ])"));
}

// Two clicks on one button answer two showings of its window, never one
// twice: the second waits until the window went and came back, even when
// both happened in one block of the main queue. A different act on the same
// showing (the field, then its button) goes on at once.
TEST_F(SceneJournalTest, ARepeatedActWaitsForTheNextShowingOfItsWindow) {
  std::atomic<int> clicks{0};
  std::vector<PersonAct> acts;
  ASSERT_FALSE(ParsePersonActs(json::parse(R"([
    {"type": ["w.field", "ada"]},
    {"click": "w.ok"},
    {"click": "w.ok", "timeout_ms": 1000}
  ])"),
                               &acts));
  std::thread person([&] { RunPersonActs(acts, clock_); });
  Joined joined(person, clock_);
  MainQueue::Get().Post([&] {
    AppWindow w;
    w.ID = "w";
    Control ok = Make("w.ok", "button", "OK");
    ok.Action = [&](Trigger) { ++clicks; };
    w.Controls = {Make("w.field", "field", ""), ok};
    Scene::Get().PutWindow(w);
    Scene::Get().OrderFront("w", false);
  });
  auto acted = [&] {
    size_t n = 0;
    for (const json& l : lines()) n += l["event"] == "act" ? 1 : 0;
    return n;
  };
  // Once the first two acts are journalled, a timer on this clock is the
  // person waiting for the third act's window.
  ASSERT_TRUE(DrainUntil([&] {
    return clicks.load() == 2 || (acted() == 2 && clock_.PendingTimers() > 0);
  }));
  MainQueue::Get().Drain();
  EXPECT_EQ(clicks.load(), 1) << "the same showing was clicked twice";
  EXPECT_EQ(Scene::Get().FindWindow("w")->Find("w.field")->Text, "ada");

  MainQueue::Get().Post([] {
    Scene::Get().OrderOut("w");
    Scene::Get().OrderFront("w", false);
  });
  ASSERT_TRUE(DrainUntil([&] { return clicks.load() == 2 && acted() == 3; }));
  person.join();
  std::vector<json> done;
  for (const json& l : lines()) {
    if (l["event"] == "act") done.push_back(l["done"]);
  }
  EXPECT_EQ(json(done), json::parse("[true, true, true]")) << text();
}

// Without an application object (a menu-bar agent) the person's quit is
// the stop that logout asks of a background process: SIGTERM, and only once
// the process catches it, so a quit too early is skipped, never a kill.
TEST_F(SceneJournalTest, QuitWithoutAnApplicationSendsSigtermOnceTheProcessCatchesIt) {
  static std::atomic<int> terms{0};
  terms = 0;
  std::vector<PersonAct> acts;
  ASSERT_FALSE(ParsePersonActs(json::parse(R"([{"quit": true, "timeout_ms": 1000},
                                               {"quit": true, "timeout_ms": 1000}])"),
                               &acts));
  struct sigaction fallback = {}, caught = {}, before = {};
  fallback.sa_handler = SIG_DFL;
  caught.sa_handler = [](int) { ++terms; };
  sigemptyset(&caught.sa_mask);
  ASSERT_EQ(sigaction(SIGTERM, &fallback, &before), 0);
  std::thread person([&] { RunPersonActs(acts, clock_); });
  Joined joined(person, clock_);
  ASSERT_TRUE(DrainUntil([&] { return clock_.PendingTimers() > 0; }));
  clock_.Advance(1s);
  ASSERT_TRUE(DrainUntil([&] { return lines().size() >= 1; }));
  ASSERT_EQ(sigaction(SIGTERM, &caught, nullptr), 0);
  Scene::Get().Touch();
  ASSERT_TRUE(DrainUntil([&] { return terms.load() == 1 && lines().size() >= 2; }));
  person.join();
  sigaction(SIGTERM, &before, nullptr);
  EXPECT_EQ(json(lines()), json::parse(R"([
    {"event": "act", "verb": "quit", "target": "", "done": false},
    {"event": "act", "verb": "quit", "target": "", "done": true}
  ])")) << text();
  EXPECT_EQ(Scene::Get().Events(), std::vector<std::string>{"terminate"});
}

}  // namespace
}  // namespace kiv::sim
