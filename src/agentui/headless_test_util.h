#ifndef KIV_AGENTUI_HEADLESS_TEST_UTIL_H_
#define KIV_AGENTUI_HEADLESS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "agentui/headless_linux.h"
#include "agentui/menu_bar.h"
#include "base/clock.h"
#include "sim/main_queue.h"
#include "sim/scene.h"
#include "sim/state.h"

namespace kiv::agentui {

// A simulated Mac with a GUI login session and one 1440 x 899 pt screen (its
// visible frame 1440 x 875), the main queue on a fake clock and the test's
// thread as the main thread, with the menu-bar item prepared.
class HeadlessTest : public ::testing::Test {
 protected:
  HeadlessTest() {
    sim::Config config = sim::DefaultConfig();
    config.GuiSession = true;
    config.Displays[0].Width = 1440;
    config.Displays[0].Height = 899;
    sim::State::Get().Reset(config);
    sim::MainQueue::Get().UseClock(clock);
    sim::MainQueue::Get().Drain();
    ResetHeadless();
    EXPECT_TRUE(PrepareMenuBar());
  }
  ~HeadlessTest() override {
    sim::MainQueue::Get().Drain();
    ResetHeadless();
    sim::MainQueue::Get().UseClock(base::SystemClock());
    sim::State::Get().Reset(sim::DefaultConfig());
  }

  // Runs the main queue until done() holds (the logic's tasks post while the
  // test waits); false only when it never does (the minute guards against a
  // hang, not against a slow machine).
  bool DrainUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      sim::MainQueue::Get().Drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 public:
  // The status item's menu lines.
  static std::vector<sim::MenuLine> Menu() {
    std::optional<sim::StatusItem> item = sim::Scene::Get().FindStatusItem(headless::kStatusItem);
    return item ? item->Menu : std::vector<sim::MenuLine>{};
  }

  // The first menu line with that title, if any.
  static std::optional<sim::MenuLine> Line(const std::string& title) {
    for (const sim::MenuLine& line : Menu()) {
      if (line.Title == title) return line;
    }
    return std::nullopt;
  }

 protected:
  base::FakeClock clock;
};


}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_HEADLESS_TEST_UTIL_H_
