#include "overlay/service.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/sync.h"
#include "overlay/board.h"
#include "overlay/guard.h"
#include "overlay/mark.h"
#include "overlay/native.h"
#include "overlay/players.h"
#include "overlay/scene.h"
#include "overlay/text.h"

namespace kiv::overlay {
namespace {

using namespace std::chrono_literals;

constexpr int kMaxWindows = 64;
constexpr base::Duration kFrontEvery = 1s;
constexpr base::Duration kRecentKey = 1s;
constexpr char kHeldText[] = "Click here?";

// One joined helper's state on the main thread.
struct slot {
  Desk desk;
  uint64_t layer = 0;  // pointer, trail, tag and live note
  bool shown = false;
  uint8_t colour = 0;
  bool removed = false;
  bool still = false;  // has used ShowStill
  uint64_t boardLayer = 0;
  BoardSurface board;
};

// One recording mark on the main thread.
struct markSlot {
  std::string text;
  uint64_t layer = 0;
  bool shown = false;  // placed on at, at spot
  shownScreen at;
  Point spot;
  Frame frame;         // empty until first drawn
  double scale = 0;    // the scale frame was drawn for
};

struct escapeWatch {
  std::shared_ptr<base::Event> signal;
  bool fired = false;
};

}  // namespace

// The running overlay. The queue is guarded by mu; users by the package's
// overlay lock; everything from slots on belongs to the main thread.
struct liveOverlay {
  std::mutex mu;
  std::deque<std::optional<std::function<void()>>> queue;  // none: stop
  base::Event done;
  int users = 0;
  bool excluded = false;
  std::atomic<uint64_t> excludedWindows{0};
  // Written on the main thread (and by the start); read by the streams
  // that vouch for their pictures.
  std::atomic<uint64_t> windowVersion{0};

  std::vector<std::unique_ptr<slot>> slots;
  std::vector<std::unique_ptr<markSlot>> marks;  // oldest first
  bool escHeld = false;
  std::vector<escapeWatch> escapes;
  Guard guard;
  macText text;
  shownScreen screen;
  bool keys = false;
  bool mouse = false;
  bool timer = false;
  base::TimePoint frontAt;
  uint64_t lastFlags = 0;
  bool tapFailed = false;
  bool keyActive = false;
  std::vector<std::shared_ptr<playerSlot>> players;  // oldest first
};

namespace {

using overlay = liveOverlay;

// Nesting: the screen registry's lock, then gOverlayMu, then gScreenMu, an
// overlay's mu or the exclusion lock.
std::mutex gOverlayMu;
std::shared_ptr<overlay> gActive;

// The running overlay as the main-thread entry points see it: set before the
// windows exist, cleared by the stop item. A lock of its own rather than
// std::atomic<std::shared_ptr>: libstdc++ 12's load lets go of its inner
// lock unordered, so a load and the next store race on the pointer.
class liveCell {
 public:
  std::shared_ptr<overlay> load() {
    std::lock_guard lock(mu_);
    return live_;
  }
  void store(std::shared_ptr<overlay> o) {
    std::shared_ptr<overlay> old;  // let go of outside the lock
    std::lock_guard lock(mu_);
    old = std::exchange(live_, std::move(o));
  }
  // Clears the cell only while it still holds o.
  void clearIf(const std::shared_ptr<overlay>& o) {
    std::shared_ptr<overlay> old;
    std::lock_guard lock(mu_);
    if (live_ == o) old = std::exchange(live_, nullptr);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<overlay> live_;
};
liveCell gLive;

std::mutex gScreenMu;
shownScreen gLastScreen;
std::shared_ptr<overlay> gScreenOverlay;  // the overlay SetScreen hands to

std::atomic<uint64_t> gLayerIDs{0};
std::atomic<base::Clock*> gClock{nullptr};

base::TaskGroup& answerTasks() {
  static base::TaskGroup group;
  return group;
}

base::TaskGroup& exclusionTasks() {
  static base::TaskGroup group;
  return group;
}

uint64_t nextLayerID() { return gLayerIDs.fetch_add(1) + 1; }

bool playerShown(const playerSlot& p) { return p.shown && !p.hidden && !p.closed; }

bool anyPlayerShown(const overlay& o) {
  return std::any_of(o.players.begin(), o.players.end(),
                     [](const std::shared_ptr<playerSlot>& p) { return playerShown(*p); });
}

void escapePlayer(playerSlot& p) {
  if (p.escaped) return;
  p.escaped = true;
  p.escape->Set();
}

base::TimePoint now() { return overlayClock().Now(); }

bool isZero(base::TimePoint t) { return t == base::TimePoint{}; }

void answerLater(const Desk& desk, uint32_t id, Verdict verdict, uint64_t token) {
  if (!desk.answer) return;
  answerTasks().Go([fn = desk.answer, id, verdict, token] { fn(id, verdict, token); });
}

const AnswerSink& sink() {
  static const AnswerSink s = [](const Desk& d, uint32_t id, Verdict v, uint64_t token) {
    answerLater(d, id, v, token);
  };
  return s;
}

std::vector<Desk*> desks(overlay& o) {
  std::vector<Desk*> out;
  for (auto& s : o.slots) out.push_back(&s->desk);
  return out;
}

Monitor monitorAt(const overlay& o) {
  if (!o.screen.Known()) return NoScreen();
  return Monitor{o.screen.rect, o.screen.scale};
}

void post(overlay& o, std::optional<std::function<void()>> item) {
  {
    std::lock_guard lock(o.mu);
    o.queue.push_back(std::move(item));
  }
  kiv_ov_wake();
}

// Runs fn on the main thread and waits for it.
void runSync(overlay& o, std::function<void()> fn) {
  auto ran = std::make_shared<base::Event>();
  post(o, [fn = std::move(fn), ran] {
    fn();
    ran->Set();
  });
  ran->WaitSet();
}

// Places a frame in a layer on the shown display; false without a known
// screen, for an empty frame, or when the display has no window.
bool place(const overlay& o, uint64_t layer, int container, const Frame& frame) {
  const shownScreen& sc = o.screen;
  if (!sc.Known() || frame.W <= 0 || frame.H <= 0) return false;
  const double x = (frame.Origin.X - sc.rect.Min.X) / sc.scale;
  const double y = (frame.Origin.Y - sc.rect.Min.Y) / sc.scale;
  return kiv_ov_place(sc.display, static_cast<int64_t>(layer), container, frame.Pix.data(),
                      frame.W, frame.H, x, y, sc.scale) == 0;
}

// Whether a waiting note points at a spot of the shown screen: one beside
// a spot nobody sees would be answered blind, and Space would click there.
bool answerableSpot(const overlay& o, const Scene& scene) {
  const auto& note = scene.Bubble;
  if (!note || !note->Wait) return true;
  const Point p = note->Held ? note->Spot : scene.Pointer;
  const Rect& r = o.screen.rect;
  return p.X >= r.Min.X && p.Y >= r.Min.Y && p.X < r.Max.X && p.Y < r.Max.Y;
}

void draw(overlay& o, slot& s, base::TimePoint t) {
  const Monitor monitor = monitorAt(o);
  // Without a known screen nothing can be placed, and the stand-in monitor
  // is far larger than any frame should be.
  std::optional<Frame> frame;
  if (o.screen.Known()) frame = s.desk.scene.Render(t, monitor, o.text, monitor.scale);
  auto& note = s.desk.scene.Bubble;
  if (!frame || !answerableSpot(o, s.desk.scene) || !place(o, s.layer, 0, *frame)) {
    // A note nobody can see must never count as seen.
    if (note) note->Shown = {};
    if (s.shown) {
      kiv_ov_hide(static_cast<int64_t>(s.layer));
      s.shown = false;
    }
    return;
  }
  s.shown = true;
  if (note && isZero(note->Shown)) note->Shown = t;
}

int roundHalfUp(double x) { return static_cast<int>(std::floor(x + 0.5)); }

// Stacks the recording marks downwards from below the menu bar, the oldest
// on top; a mark is placed again only when its picture, screen or spot
// changed, or its last placing failed.
void drawMarks(overlay& o) {
  const shownScreen& sc = o.screen;
  if (!sc.Known()) return;
  const double s = sc.scale;
  const int top = sc.rect.Min.Y + roundHalfUp(kiv_ov_menu_bar(sc.display) * s);
  const int margin = static_cast<int>(std::lround(8 * s));
  const int gap = static_cast<int>(std::lround(4 * s));
  int y = top + margin;
  for (auto& m : o.marks) {
    if (m->frame.Pix.empty() || m->scale != s) {
      m->frame = drawMark(o.text, m->text, s);
      m->scale = s;
      m->shown = false;
    }
    const Point spot{sc.rect.Min.X + margin, y};
    if (!m->shown || !(m->at == sc) || !(m->spot == spot)) {
      m->frame.Origin = spot;
      m->shown = place(o, m->layer, 0, m->frame);
      m->at = sc;
      m->spot = spot;
    }
    y += m->frame.H + gap;
  }
}

void refresh(overlay& o) {
  const base::TimePoint t = now();
  bool needTimer = false;
  bool showing = false;
  bool held = false;
  for (auto& s : o.slots) {
    Desk& d = s->desk;
    const bool animates = d.scene.Expire(t);
    const Expired e = d.board.Expire(t);
    if (e.removed || e.fading) d.full = true;
    if (animates || e.fading || !isZero(d.board.NextChange(t))) needTimer = true;
    if (d.scene.Bubble || !d.board.Empty()) showing = true;
    if (d.scene.Bubble && d.scene.Bubble->Held) held = true;
  }
  const Monitor monitor = monitorAt(o);
  arrange(desks(o), monitor, o.text, t);
  bool inkLeft = false;
  for (auto& s : o.slots) {
    draw(o, *s, t);
    slot* sp = s.get();
    const BoardLayer layer{
        [&o, sp](const Frame& f) { return place(o, sp->boardLayer, 1, f); },
        [sp] { kiv_ov_hide(static_cast<int64_t>(sp->boardLayer)); },
        o.screen.Known() ? o.screen.rect : Rect{}};
    inkLeft = drawBoard(s->desk, s->board, t, monitor, o.text, layer).more || inkLeft;
  }
  drawMarks(o);
  const bool anyone = !o.slots.empty() || !o.marks.empty();
  if (anyone && (isZero(o.frontAt) || t - o.frontAt > kFrontEvery)) {
    kiv_ov_front();
    o.frontAt = t;
  }
  const bool wanted =
      showing || o.guard.Holding(t) || !o.escapes.empty() || anyPlayerShown(o);
  if (wanted && !o.keys) {
    // Typing just before something appeared must not answer it.
    const double idle = kiv_ov_key_idle();
    if (idle >= 0 && idle < std::chrono::duration<double>(kRecentKey).count()) {
      o.guard.lastOther = t - std::chrono::duration_cast<base::Duration>(
                                  std::chrono::duration<double>(idle));
    }
  }
  o.keys = wanted;
  o.mouse = held;
  o.keyActive = (kiv_ov_taps(o.keys, o.mouse) & 1) != 0;
  if (wanted && !o.keyActive && !o.tapFailed) {
    o.tapFailed = true;
    base::Log("[ASSIST] no key tap (Accessibility?): Space and Esc can't answer bubbles or close "
              "the player");
  }
  if (needTimer != o.timer) {
    kiv_ov_timer(needTimer);
    o.timer = needTimer;
  }
  // The rest of the ink waits behind whatever else the main queue holds.
  if (inkLeft) kiv_ov_wake();
}

// The stop item: everything native goes, then whoever waits is told.
void stopOnMain(const std::shared_ptr<overlay>& o) {
  kiv_ov_stop();
  o->slots.clear();
  o->marks.clear();
  o->escapes.clear();
  o->players.clear();
  gLive.clearIf(o);
  o->done.Set();
}

// Raises the newest version known to be excluded to v, never lowering it:
// a newer set may have held while an older one was still answering.
void raiseExcluded(overlay& o, uint64_t v) {
  uint64_t seen = o.excludedWindows.load();
  while (seen < v && !o.excludedWindows.compare_exchange_weak(seen, v)) {
  }
}

// Starts an overlay; gOverlayMu held.
base::Result<std::shared_ptr<overlay>> start() {
  auto o = std::make_shared<overlay>();
  o->windowVersion = nextWindowVersion();
  {
    std::lock_guard lock(gScreenMu);
    o->screen = gLastScreen;
    gScreenOverlay = o;
  }
  gLive.store(o);
  uint32_t numbers[kMaxWindows] = {};
  int count = 0;
  if (kiv_ov_start(numbers, kMaxWindows, &count) != 0) {
    gLive.store(nullptr);
    std::lock_guard lock(gScreenMu);
    if (gScreenOverlay == o) gScreenOverlay.reset();
    return base::Error(kNoGUI);
  }
  const uint64_t v = o->windowVersion.load();
  o->excluded = applyExclusion(std::vector<uint32_t>(numbers, numbers + count), v);
  // A screen change or ExcludeAgain during the start may have excluded a
  // newer set already.
  if (o->excluded) raiseExcluded(*o, v);
  return o;
}

// Counts one more user, starting the overlay when none runs; gOverlayMu
// held.
base::Result<std::shared_ptr<overlay>> acquire() {
  if (!gActive) {
    auto started = start();
    if (!started) return started.error();
    gActive = *started;
  }
  ++gActive->users;
  return gActive;
}

// Counts one user less and stops the overlay after the last; gOverlayMu
// held, so a new user waits for the stop to finish.
void releaseLocked(const std::shared_ptr<overlay>& o) {
  if (--o->users > 0) return;
  post(*o, std::nullopt);
  o->done.WaitSet();
  if (gActive == o) gActive.reset();
  std::lock_guard lock(gScreenMu);
  if (gScreenOverlay == o) gScreenOverlay.reset();
}

void release(const std::shared_ptr<overlay>& o) {
  std::lock_guard lock(gOverlayMu);
  releaseLocked(o);
}

void movePointer(Scene& sc, Point p, base::TimePoint t) {
  p = withinReach(p);
  if (sc.Visible && !(sc.Pointer == p)) sc.trail.push_back({sc.Pointer, t});
  sc.Pointer = p;
  sc.Visible = true;
}

void dropBoard(Desk& d) {
  if (d.board.Empty()) return;
  d.board.strokes.clear();
  d.board.order.clear();
  d.board.Pins.clear();
  d.full = true;
}

void takeOffScreen(Scene& sc) {
  sc.Visible = false;
  sc.trail.clear();
  sc.Bubble.reset();
}

uint8_t pickColour(const overlay& o, size_t paletteSize) {
  std::set<uint8_t> used;
  for (const auto& s : o.slots) used.insert(s->colour);
  for (size_t i = 0; i < paletteSize; ++i) {
    if (!used.count(static_cast<uint8_t>(i))) return static_cast<uint8_t>(i);
  }
  return static_cast<uint8_t>(paletteSize - 1);
}

}  // namespace

struct Helper::slotRef {
  std::shared_ptr<overlay> o;
  slot* s = nullptr;
};

struct RecordIndicator::state {
  std::shared_ptr<overlay> o;
  markSlot* m = nullptr;
};

std::function<std::chrono::milliseconds(std::string_view)> bubbleLife = proto::BubbleLife;

base::Clock& overlayClock() {
  base::Clock* c = gClock.load();
  return c != nullptr ? *c : base::SystemClock();
}

void UseClock(base::Clock& clock) { gClock.store(&clock); }

void SetScreen(uint32_t display, const Rect& rect, double scale) {
  const shownScreen next{display, rect, scale};
  // Never gOverlayMu: the caller holds the screen registry's lock, and a
  // start may hold gOverlayMu for seconds while its exclusion retries.
  std::lock_guard lock(gScreenMu);
  gLastScreen = next;
  std::shared_ptr<overlay> o = gScreenOverlay;
  if (!o) return;
  overlay* op = o.get();
  post(*o, [op, next] {
    if (op->screen == next) return;
    for (auto& s : op->slots) {
      if (s->still) takeOffScreen(s->desk.scene);
    }
    op->screen = next;
  });
}

shownScreen LastScreen() {
  std::lock_guard lock(gScreenMu);
  return gLastScreen;
}

// Makes a new window set on the main thread and excludes it on a task.
void excludeLater(overlay& o);

void ExcludeAgain() {
  std::lock_guard lock(gScreenMu);
  std::shared_ptr<overlay> o = gScreenOverlay;
  if (!o) return;
  overlay* op = o.get();
  post(*o, [op] { excludeLater(*op); });
}

base::Result<std::unique_ptr<Helper>> Join(std::string name, std::vector<kiv::overlay::Colour> palette,
                                           Answer answer) {
  if (palette.empty()) return base::Error("overlay: a helper needs at least one colour");
  std::lock_guard lock(gOverlayMu);
  auto acquired = acquire();
  if (!acquired) return acquired.error();
  std::shared_ptr<overlay> o = *acquired;
  auto ref = std::make_shared<Helper::slotRef>();
  ref->o = o;
  runSync(*o, [&] {
    auto s = std::make_unique<slot>();
    s->colour = pickColour(*o, palette.size());
    s->layer = nextLayerID();
    s->boardLayer = nextLayerID();
    s->desk.answer = std::move(answer);
    s->desk.scene.Name = name;
    s->desk.scene.Colour = palette[s->colour];
    s->desk.board.Name = name;
    s->desk.board.Colour = palette[s->colour];
    ref->s = s.get();
    o->slots.push_back(std::move(s));
  });
  std::unique_ptr<Helper> h(new Helper(ref));
  h->Colour = ref->s->colour;
  h->Excluded = o->excluded;
  return h;
}

Helper::~Helper() { Leave(); }

void Helper::Leave() {
  if (left_) return;
  left_ = true;
  std::lock_guard lock(gOverlayMu);
  overlay* op = ref_->o.get();
  slot* sp = ref_->s;
  post(*op, [op, sp] {
    sp->removed = true;
    kiv_ov_remove(static_cast<int64_t>(sp->layer));
    kiv_ov_remove(static_cast<int64_t>(sp->boardLayer));
    std::erase_if(op->slots, [sp](const std::unique_ptr<slot>& s) { return s.get() == sp; });
  });
  releaseLocked(ref_->o);
}

void Helper::Move(int x, int y) {
  slot* sp = ref_->s;
  post(*ref_->o, [sp, x, y] { movePointer(sp->desk.scene, {x, y}, now()); });
}

void Helper::Hide() {
  slot* sp = ref_->s;
  post(*ref_->o, [sp] {
    sp->desk.scene.Visible = false;
    sp->desk.scene.trail.clear();
  });
}

void Helper::Clear() {
  slot* sp = ref_->s;
  post(*ref_->o, [sp] {
    Desk& d = sp->desk;
    d.scene.Visible = false;
    d.scene.trail.clear();
    if (d.scene.Bubble && d.scene.Bubble->Wait) {
      const Note& n = *d.scene.Bubble;
      answerLater(d, n.ID, 3, n.Held ? n.Token : 0);
    }
    d.scene.Bubble.reset();
    dropBoard(d);
  });
}

void Helper::Bubble(uint32_t id, bool wait, bool pin, std::string text) {
  overlay* op = ref_->o.get();
  slot* sp = ref_->s;
  post(*op, [op, sp, id, wait, pin, text = std::move(text)] {
    Desk& d = sp->desk;
    const base::TimePoint t = now();
    if (text.empty()) {
      d.scene.Bubble.reset();
      return;
    }
    Note note;
    note.ID = id;
    note.Text = text;
    note.Wait = wait;
    if (pin) {
      if (d.board.Empty()) d.boardSince = t;
      const double scale = op->screen.Known() ? op->screen.scale : 1;
      d.board.Pins.push_back(Pinned{note, d.scene.Pointer, scale, d.others});
      d.full = true;
      return;
    }
    if (!wait) note.Until = t + bubbleLife(text);
    d.scene.Bubble = note;
  });
}

void Helper::Copied(uint32_t id) {
  slot* sp = ref_->s;
  post(*ref_->o, [sp, id] {
    Desk& d = sp->desk;
    if (d.scene.Bubble && d.scene.Bubble->ID == id) d.scene.Bubble->Copied = true;
    for (Pinned& p : d.board.Pins) {
      if (p.Note.ID != id || p.Note.Copied) continue;
      p.Note.Copied = true;
      d.full = true;
    }
  });
}

void Helper::HeldClick(uint32_t id, int x, int y, uint64_t token) {
  slot* sp = ref_->s;
  post(*ref_->o, [sp, id, x, y, token] {
    Desk& d = sp->desk;
    if (d.scene.Bubble && d.scene.Bubble->Wait) {
      const Note& n = *d.scene.Bubble;
      answerLater(d, n.ID, 3, n.Held ? n.Token : 0);
    }
    movePointer(d.scene, {x, y}, now());
    Note note;
    note.ID = id;
    note.Text = kHeldText;
    note.Wait = true;
    note.Held = true;
    note.Spot = withinReach(Point{x, y});
    note.Token = token;
    d.scene.Bubble = note;
  });
}

void Helper::Ink(uint32_t stroke, proto::InkTool tool, uint8_t colour, std::vector<Point> points,
                 bool end, bool pin) {
  overlay* op = ref_->o.get();
  slot* sp = ref_->s;
  post(*op, [op, sp, stroke, tool, colour, points = std::move(points), end, pin] {
    Desk& d = sp->desk;
    const base::TimePoint t = now();
    const double scale = !points.empty() && op->screen.Known() ? op->screen.scale : 1;
    addInk(d, sp->board, stroke, tool, colour, points, end, pin, t, scale);
  });
}

void Helper::DismissBubble() {
  overlay* op = ref_->o.get();
  slot* sp = ref_->s;
  runSync(*op, [op, sp] {
    sp->desk.scene.Bubble.reset();
    refresh(*op);
  });
}

base::Error Helper::ShowStill(uint32_t display, int x, int y, uint32_t id, std::string question) {
  overlay* op = ref_->o.get();
  slot* sp = ref_->s;
  base::Error result;
  runSync(*op, [&] {
    const shownScreen& sc = op->screen;
    const Rect& r = sc.rect;
    if (display != sc.display || x < r.Min.X || y < r.Min.Y || x >= r.Max.X || y >= r.Max.Y) {
      result = base::Error(kScreenChanged);
      return;
    }
    if (op->excludedWindows.load() < op->windowVersion.load()) {
      result = base::Error(kNotExcluded);
      return;
    }
    Scene& scene = sp->desk.scene;
    sp->still = true;
    movePointer(scene, {x, y}, now());
    if (!question.empty()) {
      Note note;
      note.ID = id;
      note.Text = question;
      note.Wait = true;
      scene.Bubble = note;
    }
    refresh(*op);
    if (sp->shown && (question.empty() || op->keyActive)) return;
    takeOffScreen(scene);
    refresh(*op);
    result = base::Error(kNotShownSafely);
  });
  return result;
}

base::Result<std::unique_ptr<RecordIndicator>> ShowRecordMark(const std::string& name) {
  std::lock_guard lock(gOverlayMu);
  auto acquired = acquire();
  if (!acquired) return acquired.error();
  auto st = std::make_shared<RecordIndicator::state>();
  st->o = *acquired;
  auto m = std::make_unique<markSlot>();
  m->text = "REC " + name + " is recording";
  m->layer = nextLayerID();
  st->m = m.get();
  overlay* op = st->o.get();
  runSync(*op, [op, &m] { op->marks.push_back(std::move(m)); });
  return std::unique_ptr<RecordIndicator>(new RecordIndicator(st));
}

RecordIndicator::~RecordIndicator() { Close(); }

void RecordIndicator::Close() {
  if (closed_) return;
  closed_ = true;
  std::lock_guard lock(gOverlayMu);
  overlay* op = s_->o.get();
  markSlot* mp = s_->m;
  post(*op, [op, mp] {
    kiv_ov_remove(static_cast<int64_t>(mp->layer));
    std::erase_if(op->marks, [mp](const std::unique_ptr<markSlot>& m) { return m.get() == mp; });
    // The marks below close the gap at the next refresh.
    for (auto& m : op->marks) m->shown = false;
  });
  releaseLocked(s_->o);
}

base::Result<EscapeWatch> WatchEscape() {
  std::lock_guard lock(gOverlayMu);
  auto acquired = acquire();
  if (!acquired) return acquired.error();
  std::shared_ptr<overlay> o = *acquired;
  auto signal = std::make_shared<base::Event>();
  bool active = false;
  runSync(*o, [&] {
    o->escapes.push_back({signal, false});
    refresh(*o);
    active = o->keyActive;
  });
  auto disarm = [o, signal] {
    runSync(*o, [&] {
      std::erase_if(o->escapes, [&](const escapeWatch& e) { return e.signal == signal; });
      refresh(*o);
    });
  };
  if (!active) {
    disarm();
    releaseLocked(o);
    return base::Error(kNoEscTap);
  }
  return EscapeWatch{signal, [o, disarm] {
                       disarm();
                       release(o);
                     }};
}

Versions RunningVersions() {
  std::lock_guard lock(gOverlayMu);
  if (!gActive) return {};
  return {gActive->windowVersion.load(), gActive->excludedWindows.load()};
}

bool WindowsExcluded(uint64_t handed) {
  // Never gOverlayMu: a start holds it while its exclusion retries.
  std::lock_guard lock(gScreenMu);
  const overlay* o = gScreenOverlay.get();
  if (o == nullptr) return true;
  const uint64_t newest = o->windowVersion.load();
  return o->excludedWindows.load() >= newest || handed >= newest;
}

int Users() {
  std::lock_guard lock(gOverlayMu);
  return gActive ? gActive->users : 0;
}

void WaitTasks() {
  answerTasks().Wait();
  exclusionTasks().Wait();
}

base::Result<std::shared_ptr<overlay>> acquireOverlay() {
  std::lock_guard lock(gOverlayMu);
  return acquire();
}

void releaseOverlay(const std::shared_ptr<overlay>& o) { release(o); }

void postOnMain(overlay& o, std::function<void()> fn) { post(o, std::move(fn)); }

void runOnMain(overlay& o, std::function<void()> fn) { runSync(o, std::move(fn)); }

int64_t takeLayerID() { return static_cast<int64_t>(nextLayerID()); }

std::vector<std::shared_ptr<playerSlot>>& players(overlay& o) { return o.players; }

windowSet currentWindows(overlay& o) {
  uint32_t buffer[kMaxWindows] = {};
  const int n = kiv_ov_windows(buffer, kMaxWindows);
  windowSet set;
  set.numbers.assign(buffer, buffer + std::max(n, 0));
  for (const auto& p : o.players) set.numbers.push_back(p->number);
  set.version = nextWindowVersion();
  o.windowVersion = set.version;
  return set;
}

bool excludeWindows(overlay& o, const windowSet& set) {
  if (!applyExclusion(set.numbers, set.version)) return false;
  raiseExcluded(o, set.version);
  return true;
}

void excludeLater(overlay& o) {
  std::shared_ptr<overlay> held = gLive.load();
  if (held.get() != &o) return;
  const windowSet set = currentWindows(o);
  // The main thread never sleeps or waits for the capture system.
  exclusionTasks().Go([held, set] { excludeWindows(*held, set); });
}

bool dismissPlayer(overlay& o) {
  const int64_t under = kiv_pl_under_mouse();
  playerSlot* newest = nullptr;
  for (auto it = o.players.rbegin(); it != o.players.rend(); ++it) {
    playerSlot& p = **it;
    if (!playerShown(p)) continue;
    if (under != 0 && p.id == under) {
      escapePlayer(p);
      return true;
    }
    if (newest == nullptr) newest = &p;
  }
  if (newest == nullptr) return false;
  escapePlayer(*newest);
  return true;
}

bool dismissPlayer() {
  std::shared_ptr<overlay> o = gLive.load();
  return o && dismissPlayer(*o);
}

}  // namespace kiv::overlay

using kiv::overlay::overlay;

extern "C" {

void onOverlayDrain(void) {
  std::shared_ptr<overlay> o = kiv::overlay::gLive.load();
  if (!o) return;
  std::deque<std::optional<std::function<void()>>> items;
  {
    std::lock_guard lock(o->mu);
    items.swap(o->queue);
  }
  for (auto& item : items) {
    if (!item) {
      // Whatever was posted behind the stop never runs.
      kiv::overlay::stopOnMain(o);
      return;
    }
    (*item)();
  }
  kiv::overlay::refresh(*o);
}

void onOverlayScreens(void) {
  using namespace kiv::overlay;
  std::shared_ptr<overlay> o = gLive.load();
  if (!o) return;
  for (auto& s : o->slots) {
    if (s->still) takeOffScreen(s->desk.scene);
    s->shown = false;
    s->desk.boardShown = false;
    s->desk.full = true;
  }
  for (auto& m : o->marks) m->shown = false;
  kiv_pl_refit();
  excludeLater(*o);
  refresh(*o);
}

int onOverlayKey(uint16_t code, int kind, uint64_t flags, int injected) {
  using namespace kiv::overlay;
  std::shared_ptr<overlay> o = gLive.load();
  if (!o || !o->keys || injected != 0) return 0;
  const kiv::base::TimePoint t = now();
  if (code == kEscCode && kind != 2) {
    if (kind == 1 && !o->escHeld && dismissPlayer(*o)) kiv_ov_wake();
    o->escHeld = kind == 1;
    if (kind == 1) {
      for (escapeWatch& e : o->escapes) {
        if (e.fired) continue;
        e.signal->Set();
        e.fired = true;
      }
    }
  }
  if (kind == 2) {
    const uint64_t pressed = flags & ~o->lastFlags;
    o->lastFlags = flags & kModifierBits;
    if ((pressed & kModifierBits) != 0) o->guard.Key(kModifierKey, true, true, t, {}, {});
    return 0;
  }
  const bool down = kind == 1;
  const int r = press(o->guard, keyIdentifier(code), down, (flags & kModifierBits) != 0, t,
                      desks(*o), sink());
  if (r != kPass) {
    kiv_ov_wake();
    return 1;
  }
  if (down && cancelHeld(desks(*o), sink())) kiv_ov_wake();
  return 0;
}

void onPlayerClosed(int64_t id) {
  using namespace kiv::overlay;
  std::shared_ptr<overlay> o = gLive.load();
  if (!o) return;
  for (auto& p : o->players) {
    if (p->id == id) escapePlayer(*p);
  }
}

void onOverlayMouse(int injected) {
  using namespace kiv::overlay;
  std::shared_ptr<overlay> o = gLive.load();
  if (!o || !o->mouse || injected != 0) return;
  if (cancelHeld(desks(*o), sink())) kiv_ov_wake();
}

}  // extern "C"
