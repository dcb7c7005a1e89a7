/*
 * Runs the simulated window server singleton: overlay windows per display with two ordered layer
 * containers, presentation panels, event taps, a repeating timer and the screen-change
 * notification. All state sits in fields guarded by mu_; each call copies or swaps what it needs
 * under the lock and calls the display list, timers or callbacks only after letting go. Capture
 * threads reach paint through the window painter set in the constructor, which snapshots shared
 * pictures under the lock and blends them afterwards. Person input and panel actions post work to
 * the main queue and block on a future for the answer, so they must come from other threads.
 */
#include "sim/window_server.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "sim/frame_pattern.h"
#include "sim/input_events.h"
#include "sim/main_queue.h"
#include "sim/scene.h"
#include "sim/state.h"

namespace kiv::sim {
namespace {

using namespace std::chrono_literals;

// Default start limit, restored by Reset.
constexpr base::Duration kStartLimit = 2s;
// Period of the SetTimer ticks.
constexpr base::Duration kTimerPeriod = 16ms;
// Largest KIV_SIM file read for knobs, 1 MiB; a longer file yields no knob.
constexpr size_t kKnobFileLimit = 1 << 20;

// Blends a premultiplied BGRA pixel over another.
void blend(uint8_t* dst, const uint8_t* src) {
  // Source-over for premultiplied colour: dst = src + dst * (255 - alpha) / 255, rounded. E.g.
  // source alpha 128, channel 100 over 200: keep 127, (200 * 127 + 127) / 255 = 100, result 200. A
  // premultiplied source keeps src[c] <= alpha, so the sum stays within 255.
  const unsigned keep = 255u - src[3];
  for (int c = 0; c < 4; ++c) {
    dst[c] = static_cast<uint8_t>(src[c] + (dst[c] * keep + 127) / 255);
  }
}

// The "window_server" section of the KIV_SIM file: how long new windows stay
// unlisted, none for good. Nothing when the file or the member is absent or
// not understood; the state's own loading reports broken files.
std::optional<std::optional<base::Duration>> unlistedKnob() {
  const char* path = std::getenv("KIV_SIM");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string text;
  // Reads one byte past the limit so that an oversized file is noticed rather than cut short.
  text.resize(kKnobFileLimit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kKnobFileLimit) return std::nullopt;
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // gives no knob.
  const nlohmann::json root = nlohmann::json::parse(text, nullptr, false);
  if (!root.is_object() || !root.contains("window_server")) return std::nullopt;
  const nlohmann::json& section = root["window_server"];
  if (!section.is_object() || !section.contains("unlisted_ms")) return std::nullopt;
  const nlohmann::json& ms = section["unlisted_ms"];
  if (!ms.is_number_integer()) return std::nullopt;
  const int64_t n = ms.get<int64_t>();
  // Any negative count means unlisted for good: an engaged outer optional holding an empty inner
  // one.
  if (n < 0) return std::optional<base::Duration>{};
  // E.g. 250 gives 250 ms unlisted.
  return std::optional<base::Duration>{std::chrono::milliseconds(n)};
}

}  // namespace

WindowServer& WindowServer::Get() {
  // Never destroyed: capture threads may still paint at exit.
  static WindowServer* server = new WindowServer();
  return *server;
}

// Registers paint as the window painter so captured frames draw this server's windows and panels.
WindowServer::WindowServer() : startLimit_(kStartLimit) {
  loadKnobs();
  SetWindowPainter([this](const Display& d, const Window& w, kiv_pixbuf* buffer) {
    return paint(d, w, buffer);
  });
}

void WindowServer::loadKnobs() {
  // Only a knob found in the file overrides; an absent or unreadable one leaves unlistedFor_ as it
  // was.
  if (auto knob = unlistedKnob()) unlistedFor_ = *knob;
}

void WindowServer::SetUnlistedFor(std::optional<base::Duration> d) {
  std::lock_guard lock(mu_);
  unlistedFor_ = d;
}

void WindowServer::SetStartLimit(base::Duration d) {
  std::lock_guard lock(mu_);
  startLimit_ = d;
}

base::Duration WindowServer::StartLimit() const {
  std::lock_guard lock(mu_);
  return startLimit_;
}

void WindowServer::Reset() {
  // Everything to stop or remove is gathered under the lock; the timers are stopped and the
  // windows leave the display list after it is released.
  std::vector<uint32_t> numbers;
  std::vector<base::Timer> timers;
  std::optional<base::Timer> timer;
  std::map<uint64_t, Layer> layers;  // let go of outside the lock
  {
    std::lock_guard lock(mu_);
    for (const auto& [display, w] : windows_) numbers.push_back(w.number);
    windows_.clear();
    layers.swap(layers_);
    paintHook_ = {};
    for (const auto& [number, entry] : panels_) numbers.push_back(number);
    panels_.clear();
    mouse_ = {0, 0};
    timers.swap(listingTimers_);
    timer.swap(timer_);
    running_ = false;
    keyTap_ = mouseTap_ = false;
    lastKeyDown_.reset();
    fronts_ = 0;
    places_ = 0;
    // Back to listed at once before loadKnobs may replace it from the file.
    unlistedFor_ = base::Duration::zero();
    startLimit_ = kStartLimit;
    loadKnobs();
  }
  for (auto& t : timers) t.Stop();
  if (timer) timer->Stop();
  for (uint32_t n : numbers) (void)State::Get().displays().RemoveWindow(n);
}

void WindowServer::BlockMainThread(base::Duration d) {
  MainQueue& queue = MainQueue::Get();
  // The caller returns right after posting; only the main thread sleeps.
  queue.Post([&queue, d] { queue.clock().Sleep(d); });
}

void WindowServer::checkMain(const char* what) const { MainQueue::Get().CheckMainThread(what); }

std::vector<uint32_t> WindowServer::BuildWindows() {
  checkMain("overlay windows");
  // Starting from no windows keeps repeated builds, as after a screen change, from leaving stale
  // ones.
  CloseWindows();
  Displays& displays = State::Get().displays();
  std::vector<uint32_t> numbers;
  std::vector<uint32_t> unlisted;
  std::optional<base::Duration> unlistedFor;
  {
    std::lock_guard lock(mu_);
    unlistedFor = unlistedFor_;
    for (const Display& d : displays.List()) {
      OverlayWindow w;
      // The same counter as OpenPanel's hands out numbers, so windows and panels draw from one
      // sequence.
      w.number = nextNumber_++;
      w.display = d.ID;
      windows_[d.ID] = w;
      numbers.push_back(w.number);
    }
    running_ = true;
  }
  // No duration means never listed, zero or less means listed now, anything else a timer lists
  // later. E.g. 250 ms: windows are added unlisted and listed after 250 ms.
  const bool listedAtOnce = unlistedFor && *unlistedFor <= base::Duration::zero();
  // A display missing from windows_ by now is skipped.
  for (const Display& d : displays.List()) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(d.ID);
    if (it == windows_.end()) continue;
    Window window;
    window.ID = it->second.number;
    window.DisplayID = d.ID;
    window.Width = d.Width;
    window.Height = d.Height;
    window.Color = 0;
    window.Listed = listedAtOnce;
    (void)displays.AddWindow(window);
    if (!listedAtOnce) unlisted.push_back(window.ID);
  }
  if (unlistedFor && !listedAtOnce) {
    // The timer holds its own copy of the numbers and is kept in listingTimers_ so Reset can stop
    // it.
    base::Timer t = MainQueue::Get().clock().AfterFunc(*unlistedFor, [unlisted] {
      for (uint32_t n : unlisted) (void)State::Get().displays().SetListed(n, true);
    });
    std::lock_guard lock(mu_);
    listingTimers_.push_back(std::move(t));
  }
  return numbers;
}

void WindowServer::CloseWindows() {
  std::vector<uint32_t> numbers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [display, w] : windows_) numbers.push_back(w.number);
    windows_.clear();
    running_ = false;
    // Layers outlive their windows: each joins a new window when placed
    // again.
    for (auto& [id, layer] : layers_) layer.info.Window = 0;
  }
  // Removed from the display list after the lock is released.
  for (uint32_t n : numbers) (void)State::Get().displays().RemoveWindow(n);
}

bool WindowServer::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

std::vector<uint32_t> WindowServer::WindowNumbers() const {
  std::lock_guard lock(mu_);
  std::vector<uint32_t> numbers;
  for (const auto& [display, w] : windows_) numbers.push_back(w.number);
  return numbers;
}

void WindowServer::detachLocked(uint64_t id) {
  // Caller holds mu_. Erases id from every container of every window; the layer's entry stays in
  // layers_.
  for (auto& [display, w] : windows_) {
    for (auto& c : w.containers) c.erase(std::remove(c.begin(), c.end(), id), c.end());
  }
}

bool WindowServer::Place(uint32_t display, uint64_t id, int container, const uint8_t* pixels, int w,
                         int h, double x, double y, double scale) {
  checkMain("overlay layer");
  // Non-positive sizes or scale are refused before any pixel is read.
  if (w <= 0 || h <= 0 || scale <= 0) return false;
  // Copied before taking the lock, which every capture takes for each frame.
  Picture pix =
      std::make_shared<const std::vector<uint8_t>>(pixels, pixels + static_cast<size_t>(w) * h * 4);
  Picture old;  // let go of outside the lock
  {
    std::lock_guard lock(mu_);
    auto win = windows_.find(display);
    if (win == windows_.end()) return false;
    // Any container other than 1 is treated as 0.
    const int c = container == 1 ? 1 : 0;
    Layer& layer = layers_[id];
    std::vector<uint64_t>& into = win->second.containers[c];
    // The layer moves only when its window or container changed or it is missing from the target
    // list, so re-placing in the same spot keeps its stacking position.
    if (layer.info.Window != win->second.number || layer.info.Container != c ||
        std::find(into.begin(), into.end(), id) == into.end()) {
      detachLocked(id);
      into.push_back(id);
    }
    // Unhides the layer and records the new geometry.
    layer.info = LayerInfo{win->second.number, c, false, w, h, x, y, scale};
    // The previous picture is dropped at scope end, after the lock, while a capture may still hold
    // its own reference.
    old = std::exchange(layer.pix, std::move(pix));
    ++places_;
  }
  // Tells the display list its windows changed so captures redraw.
  State::Get().displays().WindowContentChanged();
  return true;
}

void WindowServer::Hide(uint64_t id) {
  checkMain("overlay layer");
  Picture old;
  {
    std::lock_guard lock(mu_);
    auto it = layers_.find(id);
    // An unknown or already hidden id changes nothing and notifies nothing.
    if (it == layers_.end() || it->second.info.Hidden) return;
    it->second.info.Hidden = true;
    // The layer keeps its place in its container, but paint skips it until Place gives it a
    // picture again.
    old = std::move(it->second.pix);
  }
  State::Get().displays().WindowContentChanged();
}

void WindowServer::Remove(uint64_t id) {
  checkMain("overlay layer");
  std::map<uint64_t, Layer>::node_type gone;
  {
    std::lock_guard lock(mu_);
    // The extracted node keeps the layer alive until after the lock is released.
    gone = layers_.extract(id);
    if (gone.empty()) return;
    detachLocked(id);
  }
  State::Get().displays().WindowContentChanged();
}

void WindowServer::RemoveAllLayers() {
  checkMain("overlay layer");
  std::map<uint64_t, Layer> gone;
  {
    std::lock_guard lock(mu_);
    // Windows stay; only their containers are emptied.
    gone.swap(layers_);
    for (auto& [display, w] : windows_) {
      for (auto& c : w.containers) c.clear();
    }
  }
  State::Get().displays().WindowContentChanged();
}

void WindowServer::OrderFront() {
  checkMain("overlay windows");
  std::lock_guard lock(mu_);
  // Only counted.
  ++fronts_;
}

double WindowServer::MenuBarHeight(uint32_t display) const {
  // The first screen of that display answers: the gap between the frame's top and the visible
  // frame's top. E.g. frame Y 0 height 900, visible Y 0 height 875 gives 25.
  for (const Screen& s : Scene::Get().Screens()) {
    if (s.DisplayID != display) continue;
    const double top = s.Frame.Y + s.Frame.Height;
    const double visibleTop = s.VisibleFrame.Y + s.VisibleFrame.Height;
    return std::max(0.0, top - visibleTop);
  }
  return 0;
}

void WindowServer::SetTimer(bool on, std::function<void()> tick) {
  checkMain("overlay timer");
  std::optional<base::Timer> stopped;
  {
    std::lock_guard lock(mu_);
    // Asking for the state it is already in does nothing, so a second on keeps the first tick.
    if (on == timer_.has_value()) return;
    if (!on) {
      stopped.swap(timer_);
    } else {
      timer_ = MainQueue::Get().clock().EveryFunc(
          kTimerPeriod, [tick = std::move(tick)] { MainQueue::Get().Post(tick); });
    }
  }
  // Stopped after the lock is released.
  if (stopped) stopped->Stop();
}

bool WindowServer::TimerOn() const {
  std::lock_guard lock(mu_);
  return timer_.has_value();
}

int WindowServer::SetTaps(bool key, bool mouse) {
  checkMain("event taps");
  // Read before taking the lock.
  const bool allowed = State::Get().permissions().Accessibility();
  std::lock_guard lock(mu_);
  // A tap that exists stays until it is not wanted; a missing one can only
  // be made with the permission.
  keyTap_ = key && (keyTap_ || allowed);
  mouseTap_ = mouse && (mouseTap_ || allowed);
  // E.g. both wanted, key tap present, permission missing: the key tap stays, the mouse tap cannot
  // be made, so 1.
  return (keyTap_ ? 1 : 0) | (mouseTap_ ? 2 : 0);
}

void WindowServer::SetTapHandlers(KeyTap key, MouseTap mouse) {
  std::lock_guard lock(mu_);
  keyHandler_ = std::move(key);
  mouseHandler_ = std::move(mouse);
}

int WindowServer::Taps() const {
  std::lock_guard lock(mu_);
  return (keyTap_ ? 1 : 0) | (mouseTap_ ? 2 : 0);
}

double WindowServer::KeyIdleSeconds() const {
  std::optional<base::TimePoint> last;
  {
    std::lock_guard lock(mu_);
    last = lastKeyDown_;
  }
  if (!last) return std::numeric_limits<double>::max();
  // Measured on the main queue's clock, so a test clock controls idleness.
  return std::chrono::duration<double>(MainQueue::Get().clock().Now() - *last).count();
}

void WindowServer::SetScreenObserver(std::function<void()> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void WindowServer::ScreenParametersChanged() {
  // Runs on the main queue and does nothing unless the overlay windows are up.
  MainQueue::Get().Post([this] {
    if (!Running()) return;
    // New window numbers; layers stay without a window until placed again.
    BuildWindows();
    std::function<void()> observer;
    {
      std::lock_guard lock(mu_);
      // Copied so the observer runs without the lock.
      observer = observer_;
    }
    if (observer) observer();
  });
}

bool WindowServer::tapKey(uint16_t code, int kind, uint64_t flags, bool tagged) {
  MainQueue& queue = MainQueue::Get();
  // The promise is shared so the posted block keeps it alive after this call returns.
  auto handled = std::make_shared<std::promise<bool>>();
  std::future<bool> result = handled->get_future();
  queue.Post([this, handled, code, kind, flags, tagged] {
    KeyTap handler;
    {
      std::lock_guard lock(mu_);
      // Checked again on the main thread: a tap removed since the caller looked swallows nothing.
      if (keyTap_) handler = keyHandler_;
    }
    handled->set_value(handler && handler(code, kind, flags, tagged));
  });
  // Blocks until the main thread answers; on the main thread this would wait on itself.
  return result.get();
}

bool WindowServer::PressKey(uint16_t code, bool down, uint64_t flags, bool tagged) {
  bool tap = false;
  {
    std::lock_guard lock(mu_);
    // Only key downs count toward idleness, with or without a tap.
    if (down) lastKeyDown_ = MainQueue::Get().clock().Now();
    tap = keyTap_;
  }
  // Without a tap the event passes and the main thread is not involved.
  return tap && tapKey(code, down ? 1 : 0, flags, tagged);
}

bool WindowServer::ChangeModifiers(uint64_t flags, bool tagged) {
  bool tap = false;
  {
    std::lock_guard lock(mu_);
    tap = keyTap_;
  }
  // Code 0 and kind 2 mark a modifier change.
  return tap && tapKey(0, 2, flags, tagged);
}

bool WindowServer::MoveMouse(double x, double y, bool tagged) {
  SetCursorLocation(x, y);
  bool tap = false;
  {
    std::lock_guard lock(mu_);
    // The location is kept even without a tap.
    mouse_ = {x, y};
    tap = mouseTap_;
  }
  if (!tap) return false;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  MainQueue::Get().Post([this, done, tagged] {
    MouseTap handler;
    {
      std::lock_guard lock(mu_);
      if (mouseTap_) handler = mouseHandler_;
    }
    if (handler) handler(tagged);
    done->set_value();
  });
  ran.get();
  // False in every case: the mouse tap cannot swallow.
  return false;
}

std::optional<WindowServer::LayerInfo> WindowServer::FindLayer(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = layers_.find(id);
  if (it == layers_.end()) return std::nullopt;
  return it->second.info;
}

std::map<uint64_t, WindowServer::LayerInfo> WindowServer::Layers() const {
  std::lock_guard lock(mu_);
  std::map<uint64_t, LayerInfo> out;
  for (const auto& [id, layer] : layers_) out[id] = layer.info;
  return out;
}

size_t WindowServer::LayerCount() const {
  std::lock_guard lock(mu_);
  return layers_.size();
}

uint64_t WindowServer::PlaceCount() const {
  std::lock_guard lock(mu_);
  return places_;
}

int WindowServer::FrontCount() const {
  std::lock_guard lock(mu_);
  return fronts_;
}

void WindowServer::SetPaintHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  paintHook_ = std::move(hook);
}

// Takes what the window shows under the lock and draws it after letting go,
// so that a blend never holds up the main thread's placing.
bool WindowServer::paint(const Display& display, const Window& window, kiv_pixbuf* buffer) {
  std::optional<Panel> panel;
  std::vector<shownLayer> shown;
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = paintHook_;
    // A window number belongs either to a panel or to an overlay window; panels are checked first.
    if (auto p = panels_.find(window.ID); p != panels_.end()) {
      panel = p->second.panel;
    } else {
      auto win = std::find_if(windows_.begin(), windows_.end(),
                              [&](const auto& e) { return e.second.number == window.ID; });
      // An unknown window is not drawn.
      if (win == windows_.end()) return false;
      // Boards below, pointers above.
      for (int c : {1, 0}) {
        for (uint64_t id : win->second.containers[c]) {
          // Every id in a container has an entry, since Remove and RemoveAllLayers clear
          // containers along with layers.
          const Layer& layer = layers_.at(id);
          if (layer.info.Hidden || !layer.pix || layer.pix->empty()) continue;
          // Copying the shared pointer keeps the picture alive through the blend even if it is
          // replaced meanwhile.
          shown.push_back({layer.info, layer.pix});
        }
      }
    }
  }
  // The hook runs after the lock is released.
  if (hook) hook();
  if (panel) {
    paintPanel(display, window, *panel, buffer);
  } else {
    paintLayers(display, shown, buffer);
  }
  return true;
}

void WindowServer::paintLayers(const Display& display, const std::vector<shownLayer>& shown,
                               kiv_pixbuf* buffer) {
  const int bw = kiv_pixbuf_width(buffer);
  const int bh = kiv_pixbuf_height(buffer);
  // Guards the divisions below.
  if (display.Width <= 0 || display.Height <= 0) return;
  const double fx = bw / display.Width;  // frame pixels per point
  const double fy = bh / display.Height;
  uint8_t* bytes = kiv_pixbuf_bytes(buffer);
  const size_t stride = kiv_pixbuf_stride(buffer);
  for (const shownLayer& layer : shown) {
    const LayerInfo& in = layer.info;
    const uint8_t* pix = layer.pix->data();
    // The layer covers its origin in points to w / scale points further, times the frame scale.
    // E.g. 2 px per point, X 10, W 40, scale 2: points 10 to 30, pixels 20 to 60.
    const int x0 = std::max(0, static_cast<int>(std::floor(in.X * fx)));
    const int y0 = std::max(0, static_cast<int>(std::floor(in.Y * fy)));
    const int x1 = std::min(bw, static_cast<int>(std::ceil((in.X + in.W / in.Scale) * fx)));
    const int y1 = std::min(bh, static_cast<int>(std::ceil((in.Y + in.H / in.Scale) * fy)));
    for (int y = y0; y < y1; ++y) {
      // Each frame pixel's centre maps back to a layer row. E.g. fy 2, Y 10, scale 2, y 21: 21.5 /
      // 2 - 10 = 0.75, times 2 = 1.5, row 1.
      const int ly = static_cast<int>(std::floor(((y + 0.5) / fy - in.Y) * in.Scale));
      // Rounding at the box's edges can fall outside the picture; those pixels are skipped.
      if (ly < 0 || ly >= in.H) continue;
      for (int x = x0; x < x1; ++x) {
        const int lx = static_cast<int>(std::floor(((x + 0.5) / fx - in.X) * in.Scale));
        if (lx < 0 || lx >= in.W) continue;
        // Rows are stride bytes apart, pixels 4 bytes.
        blend(bytes + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4,
              pix + (static_cast<size_t>(ly) * in.W + lx) * 4);
      }
    }
  }
}

namespace {

// The panel's frame as a window of the display list: points from the top
// left of the display that holds it.
Window panelWindow(const WindowServer::Panel& p) {
  // AppKit frames grow upward from the bottom; the window wants points from the display's top
  // left. E.g. screen Y 0 height 900, panel Y 100 height 300 gives Y 900 - 400 = 500.
  Window w;
  w.ID = p.Number;
  w.DisplayID = p.Display;
  w.Color = 0;
  // Ordered in counts as on screen even while fully transparent.
  w.OnScreen = p.OnScreen;
  // With no matching screen X and Y keep their defaults; with several, the last one wins.
  for (const Screen& s : Scene::Get().Screens()) {
    if (s.DisplayID != p.Display) continue;
    w.X = p.Frame.X - s.Frame.X;
    w.Y = s.Frame.Y + s.Frame.Height - (p.Frame.Y + p.Frame.Height);
  }
  w.Width = p.Frame.Width;
  w.Height = p.Frame.Height;
  return w;
}

}  // namespace

uint32_t WindowServer::OpenPanel(Panel panel, PanelActions actions) {
  checkMain("presentation panel");
  std::optional<base::Duration> unlistedFor;
  {
    std::lock_guard lock(mu_);
    // Numbered from the same counter as the overlay windows.
    panel.Number = nextNumber_++;
    unlistedFor = unlistedFor_;
    panels_[panel.Number] = panelEntry{panel, std::move(actions)};
  }
  Window w = panelWindow(panel);
  // Same listing rule as BuildWindows.
  w.Listed = unlistedFor && *unlistedFor <= base::Duration::zero();
  (void)State::Get().displays().AddWindow(w);
  if (unlistedFor && !w.Listed) {
    const uint32_t number = panel.Number;
    base::Timer t = MainQueue::Get().clock().AfterFunc(
        *unlistedFor, [number] { (void)State::Get().displays().SetListed(number, true); });
    std::lock_guard lock(mu_);
    listingTimers_.push_back(std::move(t));
  }
  return panel.Number;
}

// Keeps the display list's listed flag across the replacement, so a change neither hides a listed
// panel nor lists an unlisted one early.
void WindowServer::syncPanelWindow(const Panel& panel) {
  Displays& displays = State::Get().displays();
  Window w = panelWindow(panel);
  for (const Window& old : displays.Windows()) {
    if (old.ID == w.ID) w.Listed = old.Listed;
  }
  (void)displays.RemoveWindow(w.ID);
  (void)displays.AddWindow(w);
}

bool WindowServer::ChangePanel(uint32_t number, const std::function<void(Panel&)>& change) {
  checkMain("presentation panel");
  Panel changed;
  {
    std::lock_guard lock(mu_);
    auto it = panels_.find(number);
    if (it == panels_.end()) return false;
    // change runs with mu_ held; calling back into a locking member from it would deadlock on the
    // non-recursive mutex.
    change(it->second.panel);
    changed = it->second.panel;
  }
  syncPanelWindow(changed);
  return true;
}

void WindowServer::ClosePanel(uint32_t number) {
  checkMain("presentation panel");
  {
    std::lock_guard lock(mu_);
    // An unknown number removes nothing from the display list.
    if (panels_.erase(number) == 0) return;
  }
  (void)State::Get().displays().RemoveWindow(number);
}

std::optional<WindowServer::Panel> WindowServer::FindPanel(uint32_t number) const {
  std::lock_guard lock(mu_);
  auto it = panels_.find(number);
  if (it == panels_.end()) return std::nullopt;
  return it->second.panel;
}

std::vector<WindowServer::Panel> WindowServer::Panels() const {
  std::lock_guard lock(mu_);
  std::vector<Panel> out;
  for (const auto& [number, entry] : panels_) out.push_back(entry.panel);
  return out;
}

// Runs act on the main thread with a copy of the panel's entry, outside
// the lock, so the actions may change the panel.
bool WindowServer::panelAction(uint32_t number, const std::function<bool(panelEntry&)>& act) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> result = done->get_future();
  MainQueue::Get().Post([this, done, number, act] {
    std::optional<panelEntry> entry;
    {
      std::lock_guard lock(mu_);
      auto it = panels_.find(number);
      if (it != panels_.end()) entry = it->second;
    }
    // False when the panel is gone or not ordered in; act runs only otherwise.
    done->set_value(entry && entry->panel.OnScreen && act(*entry));
  });
  return result.get();
}

bool WindowServer::ClickPanel(uint32_t number, int clicks) {
  return panelAction(number, [clicks](panelEntry& e) {
    // Not taken while the panel ignores the mouse or no handler is set.
    if (e.panel.IgnoresMouse || !e.actions.MouseDown) return false;
    e.actions.MouseDown(clicks);
    return true;
  });
}

bool WindowServer::ZoomPanel(uint32_t number) {
  return panelAction(number, [](panelEntry& e) {
    if ((e.panel.Style & kStyleTitled) == 0 || e.panel.IgnoresMouse || !e.actions.Zoom) return false;
    e.actions.Zoom();
    return true;
  });
}

bool WindowServer::PressPanelClose(uint32_t number) {
  return panelAction(number, [](panelEntry& e) {
    if ((e.panel.Style & kStyleTitled) == 0 || e.panel.IgnoresMouse || !e.actions.CloseButton) {
      return false;
    }
    e.actions.CloseButton();
    return true;
  });
}

std::pair<double, double> WindowServer::MouseLocation() const {
  std::lock_guard lock(mu_);
  return mouse_;
}

// Black over the whole frame, the picture fitted into the content (below
// any title bar) in proportion, nearest pixel.
void WindowServer::paintPanel(const Display& display, const Window& window, const Panel& p,
                              kiv_pixbuf* buffer) {
  // A fully transparent panel draws nothing, not even black.
  if (p.Alpha <= 0) return;
  const int bw = kiv_pixbuf_width(buffer);
  const int bh = kiv_pixbuf_height(buffer);
  if (display.Width <= 0 || display.Height <= 0) return;
  const double fx = bw / display.Width;
  const double fy = bh / display.Height;
  // A titled panel keeps kTitleBar points at its top; the content lies below.
  const double bar = (p.Style & kStyleTitled) != 0 ? kTitleBar : 0;
  const double cx = window.X;
  const double cy = window.Y + bar;
  const double cw = window.Width;
  const double ch = window.Height - bar;
  // Without a usable picture pw stays 0 and only black is drawn.
  double px = cx, py = cy, pw = 0, ph = 0;
  const PanelPicture* pic = p.Picture.get();
  if (pic != nullptr && pic->W > 0 && pic->H > 0 && cw > 0 && ch > 0) {
    // Fits by the smaller ratio. E.g. content 400 x 300, picture 800 x 400: k = 0.5, picture 400 x
    // 200, with 50-point bars above and below.
    const double k = std::min(cw / pic->W, ch / pic->H);
    pw = pic->W * k;
    ph = pic->H * k;
    px = cx + (cw - pw) / 2;
    py = cy + (ch - ph) / 2;
  }
  uint8_t* bytes = kiv_pixbuf_bytes(buffer);
  const size_t stride = kiv_pixbuf_stride(buffer);
  const int x0 = std::max(0, static_cast<int>(std::floor(window.X * fx)));
  const int y0 = std::max(0, static_cast<int>(std::floor(window.Y * fy)));
  const int x1 = std::min(bw, static_cast<int>(std::ceil((window.X + window.Width) * fx)));
  const int y1 = std::min(bh, static_cast<int>(std::ceil((window.Y + window.Height) * fy)));
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint8_t* d = bytes + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
      // Every covered pixel starts opaque black.
      d[0] = d[1] = d[2] = 0;
      d[3] = 255;
      // u and v are fractions across the fitted picture; the divisor is guarded against 0.
      const double u = ((x + 0.5) / fx - px) / (pw > 0 ? pw : 1);
      const double v = ((y + 0.5) / fy - py) / (ph > 0 ? ph : 1);
      if (pw <= 0 || u < 0 || v < 0 || u >= 1 || v >= 1) continue;
      // Clamped so rounding at the far edge stays within the picture.
      const int sx = std::min(pic->W - 1, static_cast<int>(u * pic->W));
      const int sy = std::min(pic->H - 1, static_cast<int>(v * pic->H));
      const uint8_t* s = pic->RGBX.get() + (static_cast<size_t>(sy) * pic->W + sx) * 4;
      // RGBX to BGRA: red and blue swap places, the fourth byte is ignored and alpha stays 255.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
}

}  // namespace kiv::sim
