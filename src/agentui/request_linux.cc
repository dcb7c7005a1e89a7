// The headless connection-request panel: a floating, non-activating panel
// that can become key, so its Allow button takes the Return key.
#include <chrono>
#include <string>
#include <vector>

#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "base/clock.h"
#include "sim/main_queue.h"
#include "sim/scene.h"

namespace kiv::agentui::headless {
namespace {

using sim::MainQueue;
using sim::Scene;

// Both the window's ID and the prefix of every control ID, so controls are found as
// "request.viewer" and the like.
constexpr char kPanel[] = "request";
constexpr double kWidth = 480;
constexpr double kHeight = 236;

// A Return pressed sooner than this after the panel came up was meant for
// the application the person was typing in: the panel takes the keyboard
// without activating the agent.
constexpr auto kReturnGuard = std::chrono::seconds(1);

// State of the single panel. built is set once build has put the window in the scene. shown is the
// ID of the prompt on screen, or 0 for none. shownAt is the main-queue clock reading from when
// that prompt first appeared.
struct RequestState {
  bool built = false;
  uint64_t shown = 0;
  base::TimePoint shownAt;
};

RequestState& requestState() {
  static RequestState state;
  return state;
}

void answer(int32_t action, sim::Trigger how) {
  const RequestState& s = requestState();
  if (s.shown == 0) return;
  // Only a key press is guarded, not a click. With the panel up at 0 s, Return at 0.4 s is dropped
  // and Return at 1 s goes through.
  if (how == sim::Trigger::Key && MainQueue::Get().clock().Since(s.shownAt) < kReturnGuard) return;
  PushRetried(action, s.shown);
}

sim::Control label(const char* name, sim::Rect frame, const char* font, const char* color) {
  sim::Control c;
  c.ID = std::string(kPanel) + "." + name;
  c.Kind = "label";
  c.Frame = frame;
  c.Font = font;
  c.Color = color;
  return c;
}

sim::Control button(const char* name, const char* text, sim::Rect frame, int32_t action) {
  sim::Control c;
  c.ID = std::string(kPanel) + "." + name;
  c.Kind = "button";
  c.Text = text;
  c.Frame = frame;
  c.Font = "system";
  // Each button carries its own action number (5 Allow, 6 Disallow) into answer, together with how
  // it was triggered.
  c.Action = [action](sim::Trigger how) { answer(action, how); };
  return c;
}

void build() {
  sim::AppWindow panel;
  panel.ID = kPanel;
  panel.Title = "Kiv Remote — Connection request";
  panel.Frame = {0, 0, kWidth, kHeight};
  panel.Level = 25;
  panel.Floating = true;
  panel.Style = {"titled", "nonactivating"};
  panel.Behaviour = {"canJoinAllSpaces", "ignoresCycle", "fullScreenAuxiliary"};
  // The panel stays up while other applications are active and is not released when closed, so
  // hide can order it out and show can bring the same window back without building it again.
  panel.HidesOnDeactivate = false;
  panel.ReleasedWhenClosed = false;
  panel.CanBecomeKey = true;
  sim::Control heading = label("heading", {24, 192, 432, 24}, "bold 17", "label");
  heading.Text = "Connection request";
  sim::Control viewer = label("viewer", {24, 160, 432, 20}, "bold", "label");
  viewer.Truncates = true;
  sim::Control question = label("question", {24, 100, 432, 20}, "system", "label");
  question.Text = "Allow viewing and control of this computer?";
  sim::Control allow = button("allow", "Allow", {364, 16, 100, 32}, 5);
  // Return presses Allow; answer still drops it during the first second.
  allow.KeyEquivalent = "\r";
  panel.Controls = {heading,
                    viewer,
                    label("address", {24, 136, 432, 20}, "system", "secondaryLabel"),
                    question,
                    label("countdown", {24, 76, 432, 20}, "system", "secondaryLabel"),
                    button("disallow", "Disallow", {256, 16, 100, 32}, 6),
                    allow};
  Scene::Get().PutWindow(panel);
  requestState().built = true;
}

// The panel centred on the menu-bar screen's visible area.
sim::Rect centred() {
  std::vector<sim::Screen> screens = Scene::Get().Screens();
  // With no screen reported, the panel goes to the origin.
  if (screens.empty()) return {0, 0, kWidth, kHeight};
  const sim::Rect& v = screens.front().VisibleFrame;
  // For a visible frame of 1440 by 875 at the origin: x = (1440 - 480) / 2 = 480 and y = (875 -
  // 236) / 2 = 319.5.
  return {v.X + (v.Width - kWidth) / 2, v.Y + (v.Height - kHeight) / 2, kWidth, kHeight};
}

void show(uint64_t id, const std::string& viewer, const std::string& address,
          const std::string& countdown) {
  if (!HasStatusItem()) return;
  RequestState& s = requestState();
  if (!s.built) build();
  // The texts are set on every call, so each countdown tick updates the shown panel in place.
  Scene::Get().Change(kPanel, [&](sim::AppWindow& panel) {
    panel.Find("request.viewer")->Text = viewer;
    panel.Find("request.address")->Text = address;
    panel.Find("request.countdown")->Text = countdown;
  });
  // A refresh of the prompt already shown stops here. The panel is not moved or made key again,
  // and shownAt keeps the first show's time, so the Return guard counts from when the prompt
  // appeared.
  if (s.shown == id) return;
  s.shown = id;
  s.shownAt = MainQueue::Get().clock().Now();
  const sim::Rect frame = centred();
  Scene::Get().Change(kPanel, [&](sim::AppWindow& panel) { panel.Frame = frame; });
  Scene::Get().OrderFront(kPanel, false);
  Scene::Get().MakeKey(kPanel);
}

void hide(uint64_t id) {
  RequestState& s = requestState();
  // A hide for another prompt, or before any build, does nothing, so a late hide of an old prompt
  // cannot take down a newer one.
  if (s.shown != id || !s.built) return;
  s.shown = 0;
  Scene::Get().OrderOut(kPanel);
}

}  // namespace

void ResetRequestState() { requestState() = RequestState{}; }

}  // namespace kiv::agentui::headless

using kiv::agentui::headless::Text;

extern "C" void kiv_request_show(uint64_t id, const char* viewer, const char* address,
                                 const char* countdown) {
  // Only posts and returns, so any thread may call it; the panel itself is touched on the main
  // queue, from values taken through Text at the call rather than the caller's pointers.
  kiv::sim::MainQueue::Get().Post(
      [id, viewer = Text(viewer), address = Text(address), countdown = Text(countdown)] {
        kiv::agentui::headless::show(id, viewer, address, countdown);
      });
}

extern "C" void kiv_request_hide(uint64_t id) {
  kiv::sim::MainQueue::Get().Post([id] { kiv::agentui::headless::hide(id); });
}
