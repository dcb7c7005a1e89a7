/*
 * Connects the Drophelp window's permission rows to macOS: two actions that ask for Screen
 * Recording or Accessibility and open the matching settings pane, a step run after the person
 * allows control, and a loop that refreshes both rows until its context ends. The returned actions
 * capture the model by reference, so the model must outlive them.
 */
#include "agent/drophelp_watch.h"

#include "base/log.h"
#include "capture/native.h"
#include "input/native.h"

namespace kiv::agent {
namespace {

constexpr int32_t kScreenPane = 1;
constexpr int32_t kAccessibilityPane = 2;

}  // namespace

std::function<void()> screenAction(agentui::Drophelp& model) {
  return [&model] {
    // The request's result is only logged; the action does not update the row itself.
    bool now = kiv_sck_request() != 0;
    base::Logf("[PERMISSION] Screen Recording asked from the window (granted now={})", now);
    model.OpenSettings(kScreenPane);
  };
}

std::function<void()> accessibilityAction(agentui::Drophelp& model) {
  return [&model] {
    bool now = kiv_in_request() != 0;
    base::Logf("[PERMISSION] Accessibility asked from the window (granted now={})", now);
    model.OpenSettings(kAccessibilityPane);
  };
}

void controlChosen(agentui::Drophelp& model, input::Permission& permission) {
  if (permission.Refresh(true)) return;
  bool now = kiv_in_request() != 0;
  base::Logf("[PERMISSION] control allowed but Accessibility is missing; asked macOS (granted now={})", now);
  // The row is shown as not allowed at once instead of waiting for the next watch pass.
  model.SetPermissions(kiv_sck_preflight() != 0, false);
  model.OpenSettings(kAccessibilityPane);
}

void watchPermissions(const base::Context& ctx, agentui::Drophelp& model, input::Permission& permission,
                      base::Clock& clock) {
  for (;;) {
    bool accessibility = permission.Refresh(false);
    bool screen = kiv_sck_preflight() != 0;
    model.SetPermissions(screen, accessibility);
    // SleepContext returning true means ctx ended; rows are set before each sleep, so the first
    // state appears without a wait.
    if (base::SleepContext(ctx, clock, accessibility ? kWatchGranted : kWatchMissing)) return;
  }
}

}  // namespace kiv::agent
