// The headless Drophelp window: the application, its window, status item and
// icons live in the simulated scene; the controls push onto the Drophelp
// action queue and never call the logic.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agentui/drophelp_headless_linux.h"
#include "agentui/drophelp_ring.h"
#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "sim/main_queue.h"
#include "sim/scene.h"
#include "sim/state.h"

namespace kiv::agentui::headless {
namespace {

using sim::MainQueue;
using sim::Scene;

// What any thread may read: the records and URLs handed over.
struct Handed {
  std::mutex mu;
  std::vector<DrophelpRecord> records;
  std::vector<std::string> urls;
};

Handed& handed() {
  static Handed* h = new Handed();
  return *h;
}

// Main-thread state.
struct DrophelpState {
  std::string title = "Kiv Remote Drophelp";
  std::vector<uint8_t> logo;
  int logoWidth = 0;
  int logoHeight = 0;
};

DrophelpState& dhState() {
  static DrophelpState state;
  return state;
}

DrophelpRecord copy(const kiv_dh_state& s) {
  DrophelpRecord r;
  r.KivID = Text(s.kiv_id);
  r.State = Text(s.state);
  r.Server = Text(s.server);
  r.RelayConnected = s.relay_connected != 0;
  r.Problem = Text(s.problem);
  r.Request = s.request;
  r.Ask = Text(s.ask);
  r.AskDetail = Text(s.ask_detail);
  r.Session = s.session;
  r.Connected = Text(s.connected);
  r.SessionDetail = Text(s.session_detail);
  r.Mode = Text(s.mode);
  r.ViewOnly = s.view_only != 0;
  r.Screen = s.screen;
  r.Accessibility = s.accessibility;
  r.CanReopen = s.can_reopen != 0;
  return r;
}

void apply(const DrophelpRecord&) {}

}  // namespace

std::vector<DrophelpRecord> DrophelpRecords() {
  std::lock_guard<std::mutex> lock(handed().mu);
  return handed().records;
}

std::vector<std::string> OpenedURLs() {
  std::lock_guard<std::mutex> lock(handed().mu);
  return handed().urls;
}

std::string DrophelpTitle() { return dhState().title; }

bool DrophelpLogo(int* width, int* height) {
  *width = dhState().logoWidth;
  *height = dhState().logoHeight;
  return !dhState().logo.empty();
}

void ResetDrophelpState() {
  dhState() = DrophelpState{};
  {
    std::lock_guard<std::mutex> lock(handed().mu);
    handed().records.clear();
    handed().urls.clear();
  }
  DrophelpActionQueue().Reset();
}

}  // namespace kiv::agentui::headless

extern "C" int kiv_dh_prepare(void) {
  if (!kiv::sim::State::Get().GuiSession()) return 0;
  kiv::sim::MainQueue::Get().BindMainThread();
  return 1;
}

extern "C" void kiv_dh_run(void) { kiv::sim::MainQueue::Get().Run(); }

extern "C" void kiv_dh_update(const kiv_dh_state* state) {
  using namespace kiv::agentui::headless;
  if (state == nullptr) return;
  DrophelpRecord record = copy(*state);
  {
    std::lock_guard<std::mutex> lock(handed().mu);
    handed().records.push_back(record);
  }
  kiv::sim::MainQueue::Get().Post([record = std::move(record)] { apply(record); });
}

extern "C" void kiv_dh_set_version(const char* version) {
  kiv::sim::MainQueue::Get().Post(
      [title = "Kiv Remote Drophelp " + kiv::agentui::headless::Text(version)] {
        kiv::agentui::headless::dhState().title = title;
      });
}

extern "C" void kiv_dh_set_logo(const uint8_t* pixels, int32_t width, int32_t height) {
  if (pixels == nullptr || width <= 0 || height <= 0) return;
  std::vector<uint8_t> bytes(pixels, pixels + static_cast<size_t>(width) * height * 4);
  kiv::sim::MainQueue::Get().Post([bytes = std::move(bytes), width, height]() mutable {
    auto& s = kiv::agentui::headless::dhState();
    s.logo = std::move(bytes);
    s.logoWidth = width;
    s.logoHeight = height;
  });
}

extern "C" void kiv_dh_open_settings(int32_t pane) {
  const std::string url = std::string("x-apple.systempreferences:com.apple.preference.security?") +
                          (pane == 1 ? "Privacy_ScreenCapture" : "Privacy_Accessibility");
  kiv::sim::MainQueue::Get().Post([url] {
    std::lock_guard<std::mutex> lock(kiv::agentui::headless::handed().mu);
    kiv::agentui::headless::handed().urls.push_back(url);
  });
}

extern "C" int32_t kiv_dh_wait(uint64_t* id) {
  return kiv::agentui::DrophelpActionQueue().Wait(id);
}
