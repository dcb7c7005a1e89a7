// The overlay windows, layers, timer and taps, served by the simulated
// Mac's window server on its main queue.

#include <algorithm>
#include <atomic>
#include <memory>

#include "base/clock.h"
#include "base/signal.h"
#include "base/wait.h"
#include "overlay/native.h"
#include "sim/main_queue.h"
#include "sim/state.h"
#include "sim/window_server.h"

namespace {

constexpr int kMaxWindows = 64;

// Shared by the caller and the main queue; the state moves by
// compare-and-swap from 0 (waiting) to 1 (taken by the main thread) or 2
// (abandoned by the caller), so exactly one side decides.
struct startRecord {
  std::atomic<int> state{0};
  kiv::base::Event done;
  uint32_t numbers[kMaxWindows] = {};
  int count = 0;
};

std::atomic<bool> gWakePending{false};

kiv::sim::WindowServer& server() { return kiv::sim::WindowServer::Get(); }

void buildOnMain(startRecord& rec) {
  int waiting = 0;
  if (!rec.state.compare_exchange_strong(waiting, 1)) return;
  kiv::sim::WindowServer& ws = server();
  ws.SetTapHandlers(
      [](uint16_t code, int kind, uint64_t flags, bool injected) {
        return onOverlayKey(code, kind, flags, injected ? 1 : 0) != 0;
      },
      [](bool injected) { onOverlayMouse(injected ? 1 : 0); });
  ws.SetScreenObserver([] { onOverlayScreens(); });
  const std::vector<uint32_t> numbers = ws.BuildWindows();
  rec.count = static_cast<int>(std::min<size_t>(numbers.size(), kMaxWindows));
  std::copy_n(numbers.begin(), rec.count, rec.numbers);
  rec.done.Set();
}

}  // namespace

extern "C" {

int kiv_ov_start(uint32_t* windows, int capacity, int* count) {
  // Without a login session nobody will ever serve the main queue: waiting
  // for it would only hold up every caller.
  if (!kiv::sim::State::Get().GuiSession()) return -1;
  auto rec = std::make_shared<startRecord>();
  kiv::sim::MainQueue& queue = kiv::sim::MainQueue::Get();
  queue.Post([rec] { buildOnMain(*rec); });
  const size_t which =
      kiv::base::Wait(rec->done, kiv::base::After(queue.clock(), server().StartLimit()));
  if (which != 0) {
    int waiting = 0;
    if (rec->state.compare_exchange_strong(waiting, 2)) return -1;
    // The main thread took the record just in time: its windows exist.
    rec->done.WaitSet();
  }
  const int n = std::clamp(rec->count, 0, std::max(capacity, 0));
  std::copy_n(rec->numbers, n, windows);
  *count = n;
  return 0;
}

void kiv_ov_wake(void) {
  if (gWakePending.exchange(true)) return;
  kiv::sim::MainQueue::Get().Post([] {
    // Cleared before the drain, so that work posted during it gets a drain
    // of its own.
    gWakePending.store(false);
    onOverlayDrain();
  });
}

int kiv_ov_place(uint32_t display, int64_t id, int container, const uint8_t* pixels, int w,
                 int h, double x, double y, double scale) {
  return server().Place(display, static_cast<uint64_t>(id), container, pixels, w, h, x, y, scale)
             ? 0
             : -1;
}

void kiv_ov_hide(int64_t id) { server().Hide(static_cast<uint64_t>(id)); }

void kiv_ov_remove(int64_t id) { server().Remove(static_cast<uint64_t>(id)); }

void kiv_ov_front(void) { server().OrderFront(); }

int kiv_ov_windows(uint32_t* windows, int capacity) {
  const std::vector<uint32_t> numbers = server().WindowNumbers();
  const int n = static_cast<int>(std::min<size_t>(numbers.size(), std::max(capacity, 0)));
  std::copy_n(numbers.begin(), n, windows);
  return n;
}

double kiv_ov_menu_bar(uint32_t display) { return server().MenuBarHeight(display); }

void kiv_ov_timer(int on) {
  server().SetTimer(on != 0, [] { onOverlayDrain(); });
}

void kiv_ov_stop(void) {
  kiv::sim::WindowServer& ws = server();
  ws.SetTaps(false, false);
  ws.SetTimer(false, {});
  ws.SetScreenObserver({});
  ws.RemoveAllLayers();
  ws.CloseWindows();
}

int kiv_ov_taps(int key, int mouse) { return server().SetTaps(key != 0, mouse != 0); }

double kiv_ov_key_idle(void) { return server().KeyIdleSeconds(); }

}  // extern "C"
