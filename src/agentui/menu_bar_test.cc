/*
 * Tests the menu bar against the simulated Mac. MenuBarTest keeps a settings store in a fresh temp
 * directory and a listening status on the fixture's fake clock. Show starts the loops, and each
 * test acts through sim::person or the native entry points, then waits with DrainUntil. Some tests
 * start no action loop and fill MenuActions themselves, so that clicks are refused or their
 * actions can be read back directly.
 */
#include "agentui/menu_bar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "agentui/headless_test_util.h"
#include "agentui/native.h"
#include "agentui/postit_link.h"
#include "agentui/request_panel.h"
#include "base/files.h"
#include "base/log.h"
#include "sim/person.h"

namespace kiv::agentui {
namespace {

using namespace std::chrono_literals;
using sim::MainQueue;
using sim::Scene;

proto::Hello Viewer(std::string host, std::string user) {
  proto::Hello hello;
  hello.Hostname = std::move(host);
  hello.Username = std::move(user);
  return hello;
}

// Line IDs in menu order; equal lists mean the menu was updated in place, new IDs mean it was
// rebuilt.
std::vector<uint64_t> IDs(const std::vector<sim::MenuLine>& menu) {
  std::vector<uint64_t> ids;
  for (const sim::MenuLine& line : menu) ids.push_back(line.ID);
  return ids;
}

// An absent title gives menu.size(), an index that no line has.
size_t IndexOf(const std::string& title) {
  std::vector<sim::MenuLine> menu = HeadlessTest::Menu();
  for (size_t i = 0; i < menu.size(); ++i) {
    if (menu[i].Title == title) return i;
  }
  return menu.size();
}

class MenuBarTest : public HeadlessTest {
 protected:
  MenuBarTest() {
    char pattern[] = "/tmp/kiv-menubar-XXXXXX";
    // mkdtemp fills in the X's of pattern in place; dir copies the resulting path.
    dir = mkdtemp(pattern);
    store = std::make_unique<macsettings::Store>(dir + "/settings.json", macsettings::Settings{});
    status.SetListening("abc-123", true);
  }
  ~MenuBarTest() override {
    // The bar goes first so its loops stop before the post-it target is cleared and the directory
    // removed.
    bar.reset();
    SetPostitTarget(nullptr);
    SetPostitLine(false, false);
    std::filesystem::remove_all(dir);
  }

  void Show(Requests& requests) { bar = ShowStatus(status, *store, requests, "Build 1", clock); }

  std::string dir;
  base::LogCapture logs;
  // The "1.0" passed here is the version that appears in the footer line.
  Status status{clock, "1.0"};
  std::unique_ptr<macsettings::Store> store;
  std::unique_ptr<MenuBar> bar;
};

TEST_F(MenuBarTest, TheMenuFollowsTheViewersAndRebuildsOnlyWhenItsShapeChanges) {
  std::unique_ptr<Requests> requests = NewRequests([] { return false; });
  Show(*requests);
  ASSERT_TRUE(DrainUntil([] { return Line("Waiting for a viewer").has_value(); }));
  std::optional<sim::StatusItem> item = Scene::Get().FindStatusItem(headless::kStatusItem);
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->Image.Template);
  EXPECT_EQ(item->Image.Description, "Kiv Remote: waiting for a viewer");
  EXPECT_EQ(item->Tooltip, "Kiv Remote — waiting for viewer · abc-123");
  EXPECT_FALSE(item->AutoEnablesItems);
  // No viewer means status is inactive, so refreshLoop has started no ticker.
  EXPECT_EQ(clock.PendingTimers(), 0u) << "no ticker while nobody is connected";
  std::optional<sim::MenuLine> header = Line("Kiv Remote · abc-123");
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->Bold);
  std::optional<sim::MenuLine> footer = Line("Kiv Remote · TLS 1.3 · 1.0");
  ASSERT_TRUE(footer);
  EXPECT_TRUE(footer->Enabled) << "text lines are always enabled";

  std::atomic<int> ann{0};
  const uint64_t first = status.ConnectedSession("10.0.0.1:5000", [&] { ++ann; }, Viewer("mac", "ann"));
  ASSERT_TRUE(DrainUntil([] { return Line("TLS 1.3 • GUI • Connected 0:00:00").has_value(); }));
  item = Scene::Get().FindStatusItem(headless::kStatusItem);
  EXPECT_FALSE(item->Image.Template);
  EXPECT_EQ(item->Image.Description, "Kiv Remote: viewer connected");
  const std::vector<uint64_t> ids = IDs(Menu());
  std::optional<sim::MenuLine> disconnect = Line("Disconnect");
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->Represented, first);
  EXPECT_EQ(disconnect->Selector, "disconnect:");

  // Waits until the ticker has registered its timer; advancing before that would pass no tick.
  clock.WaitForTimers(1);  // the ticker
  clock.Advance(1s);
  ASSERT_TRUE(DrainUntil([] { return Line("TLS 1.3 • GUI • Connected 0:00:01").has_value(); }));
  EXPECT_EQ(IDs(Menu()), ids) << "updated in place";

  std::atomic<int> bob{0};
  status.ConnectedSession("10.0.0.2:6000", [&] { ++bob; }, Viewer("pc", "bob"));
  ASSERT_TRUE(DrainUntil([] { return Line("Disconnect all").has_value(); }));
  const std::vector<uint64_t> rebuilt = IDs(Menu());
  ASSERT_EQ(rebuilt.size(), ids.size() + 7);  // five lines, a separator and Disconnect all
  for (uint64_t id : rebuilt) EXPECT_THAT(ids, ::testing::Not(::testing::Contains(id)));

  // The Disconnect line carries ann's serial, so only ann's callback may run.
  sim::person::ChooseMenuLine(headless::kStatusItem, IndexOf("Disconnect"));
  ASSERT_TRUE(DrainUntil([&] { return ann.load() == 1; }));
  EXPECT_EQ(bob.load(), 0);
  ASSERT_TRUE(DrainUntil([] { return Line("Disconnecting…").has_value(); }));
  EXPECT_FALSE(Line("Disconnecting…")->Enabled);

  status.Ended(first);
  // Bob's serial is taken as one past ann's, the order in which they connected.
  status.Ended(first + 1);
  ASSERT_TRUE(DrainUntil([] { return Line("Waiting for a viewer").has_value(); }));
  EXPECT_TRUE(Scene::Get().FindStatusItem(headless::kStatusItem)->Image.Template);
  // The ticker is dropped once status is inactive again, which leaves no timer pending.
  ASSERT_TRUE(DrainUntil([&] { return clock.PendingTimers() == 0; })) << "the ticker stops";
}

TEST_F(MenuBarTest, DoNotDisturbOffFromTheMenuLetsAWaitingViewerIn) {
  // Requests wait while the store says do-not-disturb, so the viewer below waits on the request
  // panel.
  std::unique_ptr<Requests> requests =
      MenuBarRequests([this] { return store->Snapshot().DoNotDisturb; }, clock);
  Show(*requests);
  ASSERT_TRUE(DrainUntil([] {
    std::optional<sim::MenuLine> dnd = Line("Do not disturb");
    return dnd && dnd->On && dnd->Enabled;
  }));
  // Authorize blocks until the request is decided, so it runs on its own thread.
  std::future<base::Error> viewer = std::async(std::launch::async, [&] {
    return requests->Authorize(base::Context::Background(), Viewer("mac", "ann"), "10.0.0.1:5000", true);
  });
  ASSERT_TRUE(DrainUntil([] {
    std::optional<sim::AppWindow> panel = Scene::Get().FindWindow("request");
    return panel && panel->Visible;
  }));

  sim::person::ChooseMenuLine(headless::kStatusItem, "Do not disturb");
  MainQueue::Get().Drain();
  // Right after the click the line is disabled because a save is in flight.
  EXPECT_FALSE(Line("Do not disturb")->Enabled) << "disabled while the save is under way";

  ASSERT_EQ(viewer.wait_for(5s), std::future_status::ready);
  // An empty error means the viewer was let in once the save released the waiting request.
  EXPECT_FALSE(viewer.get());
  ASSERT_TRUE(DrainUntil([] {
    std::optional<sim::MenuLine> dnd = Line("Do not disturb");
    return dnd && !dnd->On && dnd->Enabled;
  }));
  ASSERT_TRUE(DrainUntil([] { return !Scene::Get().FindWindow("request")->Visible; }));
  EXPECT_FALSE(store->Snapshot().DoNotDisturb);
  EXPECT_THAT(base::ReadFileLimited(dir + "/settings.json", 4096).value(),
              ::testing::HasSubstr("\"do_not_disturb\": false"));
  EXPECT_THAT(logs.Lines(), ::testing::Contains(
                                "[SETTINGS] saved: text clipboard=true shell=false do not disturb=false"));
  EXPECT_THAT(logs.Lines(),
              ::testing::Contains(::testing::HasSubstr("(Do not disturb switched off)")));
}

TEST_F(MenuBarTest, PostitClicksThatTheTargetRefusesNeverHoldUpADisconnect) {
  std::atomic<int> offered{0};
  SetPostitTarget([&](int32_t action, uint64_t) {
    EXPECT_EQ(action, 14);
    ++offered;
    return false;
  });
  SetPostitLine(true, false);
  std::unique_ptr<Requests> requests = NewRequests([] { return false; });
  std::atomic<int> ann{0};
  status.ConnectedSession("10.0.0.1:5000", [&] { ++ann; }, Viewer("mac", "ann"));
  Show(*requests);
  ASSERT_TRUE(DrainUntil([] { return Line("Post-it").has_value() && Line("Disconnect").has_value(); }));
  // The post-it line sits directly above the Do not disturb line.
  EXPECT_EQ(IndexOf("Post-it") + 1, IndexOf("Do not disturb"));

  // Forty clicks are more than the ring's slots, so some are queued and offered to the target, and
  // the rest are refused by a full queue and beep.
  for (int i = 0; i < 40; ++i) sim::person::ChooseMenuLine(headless::kStatusItem, "Post-it");
  MainQueue::Get().Drain();
  const auto beeps = [] {
    std::vector<std::string> events = Scene::Get().Events();
    return std::count(events.begin(), events.end(), "beep");
  };
  // Each click ends either offered or beeped, so the sum of 40 shows that none was lost or counted
  // twice.
  ASSERT_TRUE(DrainUntil([&] { return offered.load() + beeps() == 40; }))
      << offered.load() << " offered, " << beeps() << " beeps";

  sim::person::ChooseMenuLine(headless::kStatusItem, "Disconnect");
  // Refused post-it clicks leave the action loop free to serve the disconnect.
  EXPECT_TRUE(DrainUntil([&] { return ann.load() == 1; }));
}

TEST_F(MenuBarTest, ARefusedDisconnectIsTriedAgainUntilTheQueueTakesIt) {
  // No action loop: the test drains the queue itself.
  kiv_line lines[2] = {{"Disconnect", 2, 1, 0, 7}, {}};
  kiv_menubar_update(lines, 1, "tip", 1);
  MainQueue::Get().Drain();
  // Fills every slot with action 0, so the coming click is refused.
  for (int i = 0; i < ActionRing::kSlots; ++i) ASSERT_TRUE(MenuActions().Push(0, 0, nullptr));

  sim::person::ChooseMenuLine(headless::kStatusItem, "Disconnect");
  MainQueue::Get().Drain();
  clock.Advance(100ms);
  MainQueue::Get().Drain();
  // After one retry period the ring is still full, so the click stays waiting.
  EXPECT_EQ(MenuActions().Count(), 16) << "still full, so still waiting";

  uint64_t token = 0;
  char* text = nullptr;
  // Taking one entry makes room, and the next retry fills it.
  EXPECT_EQ(MenuActions().Wait(&token, &text), 0);
  clock.Advance(100ms);
  MainQueue::Get().Drain();
  ASSERT_EQ(MenuActions().Count(), 16);
  for (int i = 0; i < 15; ++i) MenuActions().Wait(&token, &text);
  // After the fifteen fillers the retried click comes out as action 1 with the line's token 7.
  EXPECT_EQ(MenuActions().Wait(&token, &text), 1);
  EXPECT_EQ(token, 7u);
  clock.Advance(1s);
  MainQueue::Get().Drain();
  // Later retry periods add nothing, so the click was queued exactly once.
  EXPECT_EQ(MenuActions().Count(), 0) << "queued once";
}

// A relay whose enrolment takes until the test lets it go, keeping the menu
// action loop busy meanwhile.
class HeldRelay final : public RelayControl {
 public:
  base::Error AddEmail(std::string_view) override { return {}; }
  base::Signal& Changed() override { return changed_; }
  base::Error RemoveEmail(std::string_view) override { return {}; }
  base::Error RemoveRelay() override { return {}; }
  base::Error SetRelay(std::string_view) override {
    entered.Set();
    release.WaitSet();
    return {};
  }
  RelayView View() override { return {}; }

  base::Event entered;
  base::Event release;

 private:
  base::Signal changed_;
};

size_t Count(const MenuState& menu, const std::string& title) {
  return static_cast<size_t>(std::count_if(menu.Items.begin(), menu.Items.end(),
                                           [&](const MenuItem& i) { return i.Title == title; }));
}

TEST_F(MenuBarTest, ARetriedDisconnectAllEndsOnlyTheViewersShownWhenItWasChosen) {
  std::unique_ptr<Requests> requests = NewRequests([] { return false; });
  HeldRelay relay;
  bar = ShowStatus(status, *store, *requests, "Build 1", clock, &relay);
  std::atomic<int> ann{0}, bob{0}, cat{0};
  status.ConnectedSession("10.0.0.1:5000", [&] { ++ann; }, Viewer("mac", "ann"));
  status.ConnectedSession("10.0.0.2:6000", [&] { ++bob; }, Viewer("pc", "bob"));
  ASSERT_TRUE(DrainUntil([] { return Line("Disconnect all").has_value(); }));
  // This action with its text reaches the relay's SetRelay, which holds the action loop there.
  ASSERT_EQ(kiv_menubar_push(7, 0, "h:1#p!t"), 1);
  relay.entered.WaitSet();
  for (int i = 0; i < ActionRing::kSlots; ++i) ASSERT_TRUE(MenuActions().Push(0, 0, nullptr));

  // The refused Disconnect all carries the serials of ann and bob, the viewers shown at the time
  // of the click.
  sim::person::ChooseMenuLine(headless::kStatusItem, "Disconnect all");
  MainQueue::Get().Drain();
  // Cat connects while the refused click waits for room in the queue.
  status.ConnectedSession("10.0.0.3:7000", [&] { ++cat; }, Viewer("box", "cat"));
  relay.release.Set();
  ASSERT_TRUE(DrainUntil([&] {
    // Each pass advances the clock by one retry period, so the waiting click keeps trying until
    // the loop has drained the fillers.
    clock.Advance(100ms);
    return ann.load() == 1 && bob.load() == 1;
  }));
  const MenuState menu = status.Menu();
  EXPECT_EQ(Count(menu, "Disconnecting…"), 2u);
  EXPECT_EQ(Count(menu, "Disconnect"), 1u) << "cat stays";
  EXPECT_EQ(cat.load(), 0);
  // The relay must outlive the bar that serves it.
  bar.reset();  // before the relay it serves
}

TEST_F(MenuBarTest, OnlyTheReplyToTheLatestSaveEndsTheBusyState) {
  // No action loop: the test answers in its place.
  kiv_line lines[2] = {{"Do not disturb", 6, 1, 1, 0}, {}};
  kiv_menubar_update(lines, 1, "tip", 0);
  MainQueue::Get().Drain();
  for (int i = 0; i < ActionRing::kSlots; ++i) ASSERT_TRUE(MenuActions().Push(0, 0, nullptr));
  sim::person::ChooseMenuLine(headless::kStatusItem, "Do not disturb");
  MainQueue::Get().Drain();
  // A click that the full ring refuses beeps and does not make the line busy.
  EXPECT_EQ(Scene::Get().Events(), (std::vector<std::string>{"beep"})) << "a full queue beeps";
  EXPECT_TRUE(Line("Do not disturb")->Enabled) << "and stays usable";

  MenuActions().Reset();
  sim::person::ChooseMenuLine(headless::kStatusItem, "Do not disturb");
  MainQueue::Get().Drain();
  uint64_t token = 0;
  char* text = nullptr;
  ASSERT_EQ(MenuActions().Wait(&token, &text), 4);
  // The line's first save is generation 1, and with every value off no value bits are set.
  EXPECT_EQ(token, 1u << 3) << "generation 1, no value bits";
  EXPECT_FALSE(Line("Do not disturb")->Enabled);
  // A click while busy queues nothing, as the Count check below shows.
  sim::person::ChooseMenuLine(headless::kStatusItem, "Do not disturb");  // while busy
  // A reply to generation 0 does not match the save in flight, so the line stays disabled.
  pushSettings(true, false, false, "", "Build 1", 0);                     // a stale reply
  MainQueue::Get().Drain();
  EXPECT_EQ(MenuActions().Count(), 0);
  EXPECT_FALSE(Line("Do not disturb")->Enabled);
  pushSettings(true, false, false, "", "Build 1", 1);
  MainQueue::Get().Drain();
  EXPECT_TRUE(Line("Do not disturb")->Enabled);
}

TEST_F(MenuBarTest, TheApplyStepCleansTextsAndKeepsInformationLinesEnabled) {
  // Five records and a zeroed tail: a bold header, invalid UTF-8, a null title given kind 1, a
  // disabled checked Do not disturb line, and a checked Post-it line.
  kiv_line lines[] = {
      {"Header", 4, 0, 0, 0},   {"\xff broken", 0, 0, 0, 0}, {nullptr, 1, 0, 0, 0},
      {"Do not disturb", 6, 0, 1, 0}, {"Post-it", 8, 1, 1, 0},  {},
  };
  struct Case {
    const char* tooltip;
    const char* shown;
  } cases[] = {{"Kiv Remote — 1 connected viewer(s)", "Kiv Remote — 1 connected viewer(s)"},
               {nullptr, "Kiv Remote"},
               {"bad \xc3", "Kiv Remote"}};
  std::vector<uint64_t> ids;
  for (const Case& c : cases) {
    kiv_menubar_update(lines, 5, c.tooltip, 0);
    MainQueue::Get().Drain();
    std::optional<sim::StatusItem> item = Scene::Get().FindStatusItem(headless::kStatusItem);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->Tooltip, c.shown);
    ASSERT_EQ(item->Menu.size(), 5u);
    EXPECT_TRUE(item->Menu[0].Bold);
    EXPECT_TRUE(item->Menu[0].Enabled);
    // The invalid title is shown as "", and the line is enabled though its record says 0.
    EXPECT_EQ(item->Menu[1].Title, "");
    EXPECT_TRUE(item->Menu[1].Enabled);
    EXPECT_TRUE(item->Menu[2].Separator);
    // The Do not disturb line keeps the disabled state it was given, unlike the information lines.
    EXPECT_FALSE(item->Menu[3].Enabled);
    EXPECT_TRUE(item->Menu[3].On);
    EXPECT_TRUE(item->Menu[4].On);
    if (ids.empty()) ids = IDs(item->Menu);
    // The same shape gives the same IDs each time, so the lines are updated in place.
    EXPECT_EQ(IDs(item->Menu), ids);
  }
}

TEST(WithPostit, NoLineUntilAPanelExists) {
  std::vector<MenuItem> lines = {{MenuKind::Text, "a", 0, true, false},
                                 {MenuKind::DoNotDisturb, "Do not disturb", 0, true, true}};
  EXPECT_EQ(withPostit(lines), lines);
  // Once a panel is announced, the Post-it line is inserted just before Do not disturb.
  SetPostitLine(true, true);
  std::vector<MenuItem> with = withPostit(lines);
  ASSERT_EQ(with.size(), 3u);
  EXPECT_EQ(with[1], (MenuItem{MenuKind::Postit, "Post-it", 0, true, true}));
  // Clears the line again so that no other test inherits it.
  SetPostitLine(false, false);
}

}  // namespace
}  // namespace kiv::agentui
