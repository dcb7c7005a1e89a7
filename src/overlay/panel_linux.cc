// The presentation panels over the simulated window server: the panel
// class's placing, fitting and full-screen rules, with the window server
// holding what a person would see.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <libyuv/scale_argb.h>

#include "base/utf8.h"
#include "overlay/native.h"
#include "sim/scene.h"
#include "sim/state.h"
#include "sim/window_server.h"

using kiv::sim::Rect;
using kiv::sim::Screen;
using kiv::sim::WindowServer;

struct kiv_pl_picture {
  WindowServer::PanelPictureRef pixels;
};

namespace {

constexpr int kStyleWindowed = 139;  // titled, closable, resizable, non-activating
constexpr int kStyleFull = 128;      // non-activating, no title bar
constexpr int kLevelFloating = 3;
constexpr int kLevelPopUp = 101;     // above the menu bar and the Dock
constexpr int kBehaviour = 257;      // all Spaces, auxiliary to full-screen applications
constexpr double kOpenWidth = 320;
constexpr double kOpenHeight = 180;

// One registered panel; main thread only.
struct playerWindow {
  int64_t player = 0;
  uint32_t number = 0;
  uint32_t display = 0;
  bool full = false;
  bool shown = false;
  bool hiddenByPresenter = false;
  Rect normal;  // empty until first needed
  double pictureW = 0;
  double pictureH = 0;
};

std::map<int64_t, playerWindow>& registry() {
  static auto* panels = new std::map<int64_t, playerWindow>();
  return *panels;
}

WindowServer& server() { return WindowServer::Get(); }

playerWindow* find(int64_t id) {
  auto it = registry().find(id);
  return it == registry().end() ? nullptr : &it->second;
}

bool isEmpty(const Rect& r) { return r.Width <= 0 || r.Height <= 0; }

// The screen of the display, else the first screen; none without screens.
std::optional<Screen> screenOf(uint32_t display) {
  const std::vector<Screen> screens = kiv::sim::Scene::Get().Screens();
  for (const Screen& s : screens) {
    if (s.DisplayID == display) return s;
  }
  if (screens.empty()) return std::nullopt;
  return screens.front();
}

double scaleOf(uint32_t display) {
  auto d = kiv::sim::State::Get().displays().Find(display);
  return d ? d->Scale : 1;
}

// The frame of a content rectangle with the windowed style.
Rect withTitleBar(const Rect& content) {
  return {content.X, content.Y, content.Width, content.Height + WindowServer::kTitleBar};
}

// The windowed frame for the panel's picture on the screen: as large as
// fits inside the visible frame less an inset, centred; moved by half an
// inset when another windowed panel already shows there.
Rect fitted(const playerWindow& w, const Screen& screen) {
  const double inset = std::min(screen.Frame.Width, screen.Frame.Height) / 16;
  const Rect& v = screen.VisibleFrame;
  Rect area{v.X + inset, v.Y + inset, v.Width - 2 * inset, v.Height - 2 * inset};
  area.Height -= WindowServer::kTitleBar;
  double pw = w.pictureW;
  double ph = w.pictureH;
  if (pw <= 0 || ph <= 0) {
    pw = 16;
    ph = 9;
  }
  double cw = area.Width;
  double ch = area.Height;
  if (pw * area.Height >= ph * area.Width) {
    ch = std::max(1.0, ph * area.Width / pw);
  } else {
    cw = std::max(1.0, pw * area.Height / ph);
  }
  // std::round takes halves away from zero.
  Rect content{std::round(area.X + area.Width / 2 - cw / 2),
               std::round(area.Y + area.Height / 2 - ch / 2), std::round(cw), std::round(ch)};
  for (const auto& [id, other] : registry()) {
    if (id == w.player || !other.shown || other.full) continue;
    const std::optional<Screen> theirs = screenOf(other.display);
    if (!theirs || theirs->DisplayID != screen.DisplayID) continue;
    content.X += inset / 2;
    content.Y -= inset / 2;  // AppKit's y grows upwards
    break;
  }
  return withTitleBar(content);
}

void place(playerWindow& w) {
  const std::optional<Screen> screen = screenOf(w.display);
  if (!screen) return;
  if (!w.full && isEmpty(w.normal)) w.normal = fitted(w, *screen);
  const bool full = w.full;
  const Rect frame = full ? screen->Frame : w.normal;
  const uint32_t display = screen->DisplayID;
  server().ChangePanel(w.number, [&](WindowServer::Panel& p) {
    p.Display = display;
    p.Style = full ? kStyleFull : kStyleWindowed;
    p.Shadow = !full;
    p.Level = full ? kLevelPopUp : kLevelFloating;
    p.Frame = frame;
  });
}

void orderFront(WindowServer::Panel& p) {
  p.OnScreen = true;
  ++p.Fronts;
}

void setFullscreen(int64_t id, bool on) {
  playerWindow* w = find(id);
  if (w == nullptr || w->full == on) return;
  if (!w->shown) {
    w->full = on;
    return;
  }
  if (on) {
    // Full screen where the panel is now, and back to this frame later.
    if (auto p = server().FindPanel(w->number)) {
      w->normal = p->Frame;
      w->display = p->Display;
    }
  }
  w->full = on;
  place(*w);
}

// The largest width and height in pixels over all screens, each taken on
// its own.
void largest(int* maxW, int* maxH) {
  double w = 0;
  double h = 0;
  for (const Screen& s : kiv::sim::Scene::Get().Screens()) {
    const double scale = scaleOf(s.DisplayID);
    w = std::max(w, s.Frame.Width * scale);
    h = std::max(h, s.Frame.Height * scale);
  }
  *maxW = static_cast<int>(w);
  *maxH = static_cast<int>(h);
}

WindowServer::PanelPicture* adopt(uint8_t* rgbx, int width, int height) {
  auto* pic = new WindowServer::PanelPicture();
  pic->W = width;
  pic->H = height;
  pic->RGBX.reset(rgbx);
  return pic;
}

}  // namespace

extern "C" {

uint32_t kiv_pl_open(int64_t id, uint32_t display, const char* caption, int full, int* max_w,
                     int* max_h, double* scale) {
  const std::optional<Screen> screen = screenOf(display);
  if (!screen) return 0;
  if (playerWindow* old = find(id)) {
    server().ClosePanel(old->number);
    registry().erase(id);
  }
  const Rect& sf = screen->Frame;
  WindowServer::Panel panel;
  panel.Display = screen->DisplayID;
  panel.Title = caption != nullptr && kiv::base::utf8::Valid(caption) ? caption : "";
  panel.Frame = withTitleBar({sf.X + (sf.Width - kOpenWidth) / 2,
                              sf.Y + (sf.Height - kOpenHeight) / 2, kOpenWidth, kOpenHeight});
  panel.Style = kStyleWindowed;
  panel.Level = kLevelFloating;
  panel.Behaviour = kBehaviour;
  panel.Shadow = true;
  // Transparent and click-through until the first picture.
  panel.Alpha = 0;
  panel.IgnoresMouse = true;
  orderFront(panel);
  WindowServer::PanelActions actions;
  actions.MouseDown = [id](int clicks) {
    if (clicks != 2) return;
    if (playerWindow* w = find(id)) setFullscreen(id, !w->full);
  };
  actions.Zoom = [id] {
    if (playerWindow* w = find(id)) setFullscreen(id, !w->full);
  };
  // The close button only tells the logic: the panel stays until it is
  // closed from there.
  actions.CloseButton = [id] { onPlayerClosed(id); };
  playerWindow w;
  w.player = id;
  w.display = screen->DisplayID;
  w.full = full != 0;
  w.number = server().OpenPanel(std::move(panel), std::move(actions));
  registry()[id] = w;
  largest(max_w, max_h);
  *scale = scaleOf(screen->DisplayID);
  return w.number;
}

kiv_pl_picture* kiv_pl_image(uint8_t* rgbx, int width, int height, int max_w, int max_h) {
  if (rgbx == nullptr) return nullptr;
  if (width <= 0 || height <= 0) {
    std::free(rgbx);
    return nullptr;
  }
  std::shared_ptr<WindowServer::PanelPicture> pic(adopt(rgbx, width, height));
  if (max_w > 0 && max_h > 0 && (width > max_w || height > max_h)) {
    const double factor = std::min(static_cast<double>(max_w) / width,
                                   static_cast<double>(max_h) / height);
    const int w = std::max(1, static_cast<int>(std::round(width * factor)));
    const int h = std::max(1, static_cast<int>(std::round(height * factor)));
    auto* scaled = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h * 4));
    // Without room for the smaller copy the picture stays as it is.
    if (scaled != nullptr) {
      libyuv::ARGBScale(rgbx, width * 4, width, height, scaled, w * 4, w, h, libyuv::kFilterBox);
      pic.reset(adopt(scaled, w, h));
    }
  }
  return new kiv_pl_picture{std::move(pic)};
}

void kiv_pl_release(kiv_pl_picture* picture) { delete picture; }

int kiv_pl_show(int64_t id, kiv_pl_picture* picture, double seconds) {
  playerWindow* w = find(id);
  if (w == nullptr) return -1;
  WindowServer::PanelPictureRef pixels = picture != nullptr ? picture->pixels : nullptr;
  w->pictureW = pixels ? pixels->W : 0;
  w->pictureH = pixels ? pixels->H : 0;
  server().ChangePanel(w->number, [&](WindowServer::Panel& p) {
    if (seconds > 0) p.Fades.push_back(seconds);
    p.Picture = pixels;
  });
  if (w->shown) return 0;
  w->shown = true;
  place(*w);
  const bool reveal = !w->hiddenByPresenter;
  server().ChangePanel(w->number, [&](WindowServer::Panel& p) {
    if (reveal) {
      p.Alpha = 1;
      p.IgnoresMouse = false;
    }
    orderFront(p);
  });
  return 0;
}

void kiv_pl_title(int64_t id, const char* title) {
  playerWindow* w = find(id);
  if (w == nullptr) return;
  const std::string text = title != nullptr && kiv::base::utf8::Valid(title) ? title : "";
  server().ChangePanel(w->number, [&](WindowServer::Panel& p) { p.Title = text; });
}

void kiv_pl_full(int64_t id, int on) { setFullscreen(id, on != 0); }

void kiv_pl_hidden(int64_t id, int on) {
  playerWindow* w = find(id);
  if (w == nullptr) return;
  w->hiddenByPresenter = on != 0;
  if (!w->shown) return;
  server().ChangePanel(w->number, [&](WindowServer::Panel& p) {
    p.Alpha = on != 0 ? 0 : 1;
    p.IgnoresMouse = on != 0;
    if (on == 0) orderFront(p);
  });
}

void kiv_pl_close(int64_t id) {
  playerWindow* w = find(id);
  if (w == nullptr) return;
  const uint32_t number = w->number;
  registry().erase(id);
  server().ClosePanel(number);
}

int64_t kiv_pl_under_mouse(void) {
  const std::vector<Screen> screens = kiv::sim::Scene::Get().Screens();
  if (screens.empty()) return 0;
  // The pointer counts down from the main screen's top; AppKit counts up
  // from its bottom.
  const auto [mx, my] = server().MouseLocation();
  const double x = mx;
  const double y = screens.front().Frame.Height - my;
  for (const auto& [id, w] : registry()) {
    if (!w.shown || w.hiddenByPresenter) continue;
    const std::optional<WindowServer::Panel> p = server().FindPanel(w.number);
    if (!p) continue;
    const Rect& f = p->Frame;
    if (x >= f.X && x < f.X + f.Width && y >= f.Y && y < f.Y + f.Height) return w.player;
  }
  return 0;
}

void kiv_pl_refit(void) {
  for (auto& [id, w] : registry()) {
    if (w.shown && w.full) place(w);
  }
}

}  // extern "C"
