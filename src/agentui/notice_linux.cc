// Headless notices: a small titled utility panel at the top right of the
// menu-bar screen that never takes the keyboard and closes after 8 s.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "sim/main_queue.h"
#include "sim/scene.h"

namespace kiv::agentui::headless {
namespace {

using sim::Scene;

constexpr auto kShown = std::chrono::nanoseconds(8'000'000'000);

std::atomic<uint64_t> notices{0};

void showNotice(const std::string& title, const std::string& text) {
  std::vector<sim::Screen> screens = Scene::Get().Screens();
  if (screens.empty()) return;
  // The screen with the menu bar, whichever screen has the focus.
  const sim::Rect& v = screens.front().VisibleFrame;
  sim::AppWindow panel;
  panel.ID = "notice." + std::to_string(++notices);
  panel.Title = title;
  panel.Frame = {v.X + v.Width - 360, v.Y + v.Height - 96, 340, 76};
  panel.Level = 25;
  panel.Style = {"titled", "utility", "nonactivating"};
  panel.Behaviour = {"canJoinAllSpaces", "stationary"};
  panel.HidesOnDeactivate = false;
  panel.ReleasedWhenClosed = false;
  panel.CanBecomeKey = false;
  sim::Control label;
  label.ID = panel.ID + ".text";
  label.Kind = "label";
  label.Text = text;
  label.Frame = {14, 10, 340 - 28, 76 - 20};
  label.Font = "system 14";
  label.Color = "label";
  label.Wraps = true;
  panel.Controls = {label};
  const std::string id = panel.ID;
  Scene::Get().PutWindow(std::move(panel));
  Scene::Get().OrderFront(id, false);
  Scene::Get().Notice(title, text);
  sim::MainQueue::Get().PostAfter(kShown, [id] {
    Scene::Get().OrderOut(id);
    Scene::Get().RemoveWindow(id);
  });
}

}  // namespace
}  // namespace kiv::agentui::headless

extern "C" void kiv_notice_show(const char* title, const char* text) {
  using kiv::agentui::headless::Text;
  kiv::sim::MainQueue::Get().Post([title = Text(title), text = Text(text)] {
    kiv::agentui::headless::showNotice(title, text);
  });
}
