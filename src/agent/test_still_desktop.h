#ifndef KIV_AGENT_TEST_STILL_DESKTOP_H_
#define KIV_AGENT_TEST_STILL_DESKTOP_H_

// Tests only: a still desktop on the simulated Mac, with a GUI session whose
// overlay runs on the simulated window server, the simulated capture of the
// fixture's displays and the real input backend, hub and Accessibility gate,
// whose posted events the input journal keeps. Overlay work needs the main
// queue served: run test bodies under ServeWhile.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ostream>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/still_actions.h"
#include "agent/test_main_queue.h"
#include "base/context.h"
#include "capture/test_screens.h"
#include "input/engine.h"
#include "input/mac_backend.h"
#include "input/permission.h"
#include "overlay/exclusion.h"
#include "overlay/service.h"
#include "sim/input_events.h"
#include "sim/main_queue.h"
#include "sim/state.h"
#include "sim/window_server.h"

namespace kiv::agent::testing {

// A posted mouse button event: pressed or released, at global points.
struct mouseAt {
  bool down = false;
  double x = 0;
  double y = 0;
};

class StillDesk : public capture::testing::SimScreens {
 protected:
  void SetUp() override {
    SimScreens::SetUp();
    sim::Config config;
    config.Displays = Displays();
    config.Windows = Windows();
    config.GuiSession = true;
    Sim().Reset(config);
    sim::WindowServer::Get().Reset();
    sim::ResetInputSim();
    overlay::excludeHook = [](const std::vector<uint32_t>&) { return base::Error(); };
    backend = input::NewMacBackend();
    hub = input::NewHub(*backend);
    gate = std::make_unique<input::Permission>(
        *backend, [h = hub.get()] { return h->Reset(); },
        [] { return base::Result<bool>(sim::State::Get().permissions().Accessibility()); },
        base::SystemClock(), [](const std::string&) {});
    static_cast<void>(gate->Refresh(true));
  }

  void TearDown() override {
    ServeWhile([this] { made.reset(); });
    overlay::WaitTasks();
    EXPECT_EQ(overlay::Users(), 0);
    overlay::excludeHook = {};
    overlay::SetScreen(0, overlay::Rect{}, 0);
    sim::WindowServer::Get().Reset();
    sim::ResetInputSim();
    gate.reset();
    hub.reset();
    backend.reset();
    SimScreens::TearDown();
  }

  // A new desktop whose waits run on clock (the system clock when null).
  stillDesktop& Make(base::Clock* clock = nullptr) {
    stillDesktopConfig config;
    config.name = "Claude (AI) for Ann";
    config.input = stillInput{hub->Controller(), gate.get(), backend.get()};
    config.access = [this](const std::string&) { return refused; };
    config.viewOnly = [this] { return viewOnly.load(); };
    if (clock != nullptr) config.clock = clock;
    made.emplace(ctx, screens, 1000, stillHooks{}, std::move(config));
    return *made;
  }

  // A shot naming no picture, failing the test on an error.
  static proto::AIResult Shot(stillDesktop& d) {
    proto::AIRequest shot;
    shot.Operation = "shot";
    base::Result<proto::AIResult> result = d.picture(shot, "ok");
    EXPECT_TRUE(result.ok()) << result.error().Text();
    return result.ok() ? *result : proto::AIResult();
  }

  // The mouse button events posted so far.
  static std::vector<mouseAt> MouseButtons() {
    std::vector<mouseAt> out;
    for (const sim::InputEvent& e : sim::PostedInputEvents()) {
      if (e.Kind != sim::InputEventKind::kMouse) continue;
      if (e.Type == 1 || e.Type == 3 || e.Type == 25) out.push_back({true, e.X, e.Y});
      if (e.Type == 2 || e.Type == 4 || e.Type == 26) out.push_back({false, e.X, e.Y});
    }
    return out;
  }

  // True once the overlay shows a layer in its pointer container; false only
  // when it never does (the minute guards against a hang).
  static bool WaitShown() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& [id, info] : sim::WindowServer::Get().Layers()) {
        if (!info.Hidden && info.Container == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::pair<base::Context, base::CancelFunc> session = base::WithCancel(base::Context());
  base::Context& ctx = session.first;
  macScreens screens;
  std::unique_ptr<input::MacBackend> backend;
  std::unique_ptr<input::Hub> hub;
  std::unique_ptr<input::Permission> gate;
  std::string refused;
  std::atomic<bool> viewOnly{false};
  std::optional<stillDesktop> made;
};

// Button events equal when pressed alike within half a point.
inline bool operator==(const mouseAt& a, const mouseAt& b) {
  return a.down == b.down && std::abs(a.x - b.x) <= 0.5 && std::abs(a.y - b.y) <= 0.5;
}

inline std::ostream& operator<<(std::ostream& out, const mouseAt& m) {
  return out << (m.down ? "down" : "up") << " at (" << m.x << ", " << m.y << ")";
}

}  // namespace kiv::agent::testing

#endif  // KIV_AGENT_TEST_STILL_DESKTOP_H_
