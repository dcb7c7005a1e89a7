// The capture native layer over the simulated Mac's displays and capture
// service (sim/state.h), which stand in for the window server and the
// screen-capture service.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "capture/native.h"
#include "sim/state.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Label passed with the receiver to AddStreamOutput for the stream's delivery.
constexpr char kQueueLabel[] = "net.zav.kivremote.capture";
// kiv_sck_list keeps only this many listed displays before skipping mirrored or modeless ones;
// with 40 listed, displays 33 to 40 are never looked at.
constexpr int kMaxActiveDisplays = 32;
// How long CoreStart waits for the start completion before giving up with "timeout".
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kStopWait = std::chrono::seconds(5);
constexpr auto kFilterWait = std::chrono::seconds(5);

// Declared early because kiv_sck holds a shared_ptr to it.
class Receiver;

}  // namespace

// One record per started stream, reference counted: the creator holds the first reference, the
// Receiver one more, and the start completion one while it may still run; the last Unref frees it.
struct kiv_sck {
  // Starts at 1 for the creator; CoreStart, CoreStop and the Receiver's destructor each give one
  // back.
  std::atomic<int32_t> refs{1};
  std::mutex lock;
  std::condition_variable cond;
  // The one-slot mailbox: at most one retained complete frame, taken by kiv_sck_acquire and
  // dropped when closing.
  kiv_pixbuf* latest = nullptr;
  // Timestamp of the mailbox frame; kiv_sck_acquire subtracts it from the steady clock's current
  // nanoseconds to give the age.
  int64_t latest_pts = 0;
  uint64_t replaced = 0;
  // Set once; the first reason wins, whether it is DidStop's description or MarkClosingLocked's
  // generic text.
  bool stopped = false;
  std::string stop_error;
  // Once set, the receiver drops new frames, and a start completion that arrives late stops the
  // stream again.
  bool closing = false;
  // Written by the start completion under the lock and read by CoreStart after its wait;
  // start_error is cut to 255 bytes.
  bool start_done = false;
  bool start_failed = false;
  std::string start_error;
  // Excluded windows its filter could not leave out because the capture
  // system did not list them; written under the capture lock.
  std::atomic<int> unmatched{0};
  // Owner-only, outside the lock.
  std::shared_ptr<kiv::sim::CaptureStream> stream;
  // Filled only when the start succeeded; CoreStop moves both out.
  std::shared_ptr<Receiver> output;
};

namespace {

// Up on each allocation in kiv_sck_start, down when Unref deletes a record, so it counts records
// not yet freed.
std::atomic<int64_t> gLive{0};

// The process-wide capture lock and what it guards.
std::mutex gCaptureLock;
// Started records with their stream and resolved display ID, so kiv_sck_exclude can rebuild each
// filter; added only after a successful start, removed before the stop.
std::map<kiv_sck*, std::pair<std::shared_ptr<kiv::sim::CaptureStream>, uint32_t>> gLiveStreams;
// The current exclusion list; later starts build their filters from it.
std::vector<uint32_t> gExcluded;

// Invalid UTF-8 is replaced by fixed text, then cut to size - 1 bytes plus NUL: size 8 with "start
// capture: timeout" writes "start c".
void WriteErr(char* err, int size, std::string_view text) {
  if (err == nullptr || size <= 0) return;
  if (!kiv::base::utf8::Valid(text)) text = "unknown error";
  const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::memcpy(err, text.data(), n);
  err[n] = '\0';
}

int Fail(char* err, int size, std::string_view text) {
  WriteErr(err, size, text);
  return -1;
}

// Relaxed is enough because the caller already holds a reference that keeps the record alive.
kiv_sck* Ref(kiv_sck* s) {
  s->refs.fetch_add(1, std::memory_order_relaxed);
  return s;
}

// acq_rel lets the thread that drops the last reference see every other thread's writes before it
// frees the held frame and the record.
void Unref(kiv_sck* s) {
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  kiv_pixbuf_release(s->latest);
  delete s;
  gLive.fetch_sub(1);
}

// Under the record's lock.
void MarkClosingLocked(kiv_sck* s) {
  // Generic stop text is set only when no earlier reason exists; the mailbox frame is dropped and
  // every waiter woken, so kiv_sck_acquire returns -1 from now on.
  s->closing = true;
  if (!s->stopped) {
    s->stopped = true;
    s->stop_error = "capture stopped";
  }
  kiv_pixbuf_release(s->latest);
  s->latest = nullptr;
  s->cond.notify_all();
}

void MarkClosing(kiv_sck* s) {
  std::lock_guard lock(s->lock);
  MarkClosingLocked(s);
}

// The stream's receiver: feeds the record's mailbox from the stream's thread
// and holds one reference on the record while it lives.
class Receiver : public kiv::sim::StreamOutput {
 public:
  // Takes a reference that the destructor gives back, so the record outlives any callback arriving
  // through this receiver.
  explicit Receiver(kiv_sck* s) : s_(Ref(s)) {}
  ~Receiver() override { Unref(s_); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Keeps only complete frames; the new buffer is retained before it replaces the old one, which
  // is released.
  void DidOutputSample(kiv_pixbuf* buffer, kiv::sim::FrameStatus status, int64_t pts) override {
    if (status != kiv::sim::FrameStatus::kComplete || buffer == nullptr) return;
    std::lock_guard lock(s_->lock);
    if (s_->closing) return;
    kiv_pixbuf_retain(buffer);
    // Counts frames overwritten unread: three frames before one acquire leave the third in the
    // mailbox and add 2.
    if (s_->latest != nullptr) {
      kiv_pixbuf_release(s_->latest);
      ++s_->replaced;
    }
    s_->latest = buffer;
    s_->latest_pts = pts;
    s_->cond.notify_one();
  }

  // The mailbox frame is left in place, but kiv_sck_acquire checks stopped first, so it is never
  // handed out after this.
  void DidStop(const std::string& description) override {
    std::lock_guard lock(s_->lock);
    if (!s_->stopped) {
      s_->stopped = true;
      s_->stop_error = "capture stopped: " + description;
    }
    s_->cond.notify_all();
  }

 private:
  kiv_sck* const s_;
};

// A one-shot hand-over from a completion to a waiter that gives up after a
// while; the completion may come after the waiter has left.
class Completed {
 public:
  // Held through a shared_ptr by the completion, so a Signal after the waiter gave up still finds
  // live state.
  void Signal(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    done_ = true;
    error_ = std::move(error);
    cond_.notify_all();
  }
  // False when nothing came in time.
  bool Wait(SteadyClock::duration timeout, std::optional<std::string>* error) {
    std::unique_lock lock(mu_);
    // The predicate covers a Signal that came before the wait began and spurious wakeups.
    if (!cond_.wait_for(lock, timeout, [this] { return done_; })) return false;
    if (error != nullptr) *error = error_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  bool done_ = false;
  std::optional<std::string> error_;
};

// Keeps the whole content listing with the display so BuildFilter can match window IDs against it.
struct Lookup {
  kiv::sim::Display display;
  kiv::sim::ShareableContent content;
};

// The display as the capture service offers it; id 0 is the main display.
// The service answers at once, so the 10 s listing wait never runs out here.
std::optional<Lookup> LookUp(uint32_t id, char* err, int size) {
  kiv::sim::State& sim = kiv::sim::State::Get();
  kiv::base::Result<kiv::sim::ShareableContent> content = sim.capture().Content();
  if (!content.ok()) {
    WriteErr(
        err, size,
        "ScreenCaptureKit unavailable (Screen Recording permission?): " + content.error().Text());
    return std::nullopt;
  }
  // Display ID 0 resolves to the main display's ID before the search.
  const uint32_t wanted = id != 0 ? id : sim.displays().MainID();
  for (const kiv::sim::Display& d : content->Displays) {
    if (d.ID == wanted) return Lookup{d, std::move(content).value()};
  }
  WriteErr(err, size, fmt::format("display {} not offered by ScreenCaptureKit", wanted));
  return std::nullopt;
}

// The filter of a display without the excluded windows that the content
// lists; *unmatched counts the excluded IDs it does not list.
kiv::sim::ContentFilter BuildFilter(const Lookup& l, const std::vector<uint32_t>& excluded,
                                    int* unmatched) {
  // Example: excluded {5, 7, 9} with listed windows 5 and 9 gives a filter leaving out {5, 9} and
  // unmatched 1.
  kiv::sim::ContentFilter filter{l.display.ID, {}};
  for (const kiv::sim::Window& w : l.content.Windows) {
    if (std::find(excluded.begin(), excluded.end(), w.ID) != excluded.end()) {
      filter.ExcludedWindows.push_back(w.ID);
    }
  }
  if (unmatched != nullptr) {
    *unmatched = 0;
    for (uint32_t id : excluded) {
      const auto& got = filter.ExcludedWindows;
      if (std::find(got.begin(), got.end(), id) == got.end()) ++*unmatched;
    }
  }
  return filter;
}

void Detach(kiv::sim::CaptureStream* stream) { stream->RemoveStreamOutput(); }

// On failure the creator's reference is given up here and the record is closing; on success the
// record keeps the stream and receiver.
int CoreStart(kiv_sck* s, const std::shared_ptr<kiv::sim::CaptureStream>& stream,
              const std::shared_ptr<Receiver>& receiver, char* err, int size) {
  if (kiv::base::Error added = stream->AddStreamOutput(receiver, kQueueLabel)) {
    WriteErr(err, size, "add stream output: " + added.Text());
    MarkClosing(s);
    Unref(s);
    return -1;
  }
  auto completed = std::make_shared<Completed>();
  // The completion keeps the record alive for itself: it may run long after
  // the wait below gave up and the creator let go.
  std::shared_ptr<kiv_sck> hold(Ref(s), Unref);
  kiv::sim::CaptureStream* raw = stream.get();
  // Records the outcome under the lock; if the record was already closing because the wait gave up
  // and the start succeeded, it stops the stream and detaches the receiver.
  stream->StartCapture([hold, raw, completed](const std::optional<std::string>& error) {
    bool closing = false;
    {
      std::lock_guard lock(hold->lock);
      hold->start_done = true;
      if (error) {
        hold->start_failed = true;
        hold->start_error = error->substr(0, 255);
      }
      closing = hold->closing;
    }
    if (closing && !error) raw->StopCapture([raw](const auto&) { Detach(raw); });
    completed->Signal(std::nullopt);
  });
  // Drops this function's copy; only the completion's copy keeps that reference now.
  hold.reset();
  // The wait's result is not used: the flags read under the lock decide, so a completion just
  // after the deadline still counts.
  completed->Wait(kStartWait, nullptr);

  std::string reason;
  {
    std::lock_guard lock(s->lock);
    if (s->start_done && !s->start_failed) {
      s->stream = stream;
      s->output = receiver;
      return 0;
    }
    // No completion yet reads as "timeout"; otherwise the service's error text.
    reason = s->start_done ? s->start_error : "timeout";
    // Marks closing under the same lock the completion takes, so a late successful start sees it
    // and stops the stream.
    MarkClosingLocked(s);
  }
  WriteErr(err, size, "start capture: " + reason);
  Detach(stream.get());
  Unref(s);
  return -1;
}

// Order matters: take stream and receiver out, mark closing so frames are ignored and waiters
// fail, then ask for the stop, whose completion detaches the receiver.
int CoreStop(kiv_sck* s) {
  std::shared_ptr<kiv::sim::CaptureStream> stream = std::move(s->stream);
  std::shared_ptr<Receiver> output = std::move(s->output);
  MarkClosing(s);
  auto completed = std::make_shared<Completed>();
  kiv::sim::CaptureStream* raw = stream.get();
  stream->StopCapture([raw, completed](const std::optional<std::string>&) {
    Detach(raw);
    completed->Signal(std::nullopt);
  });
  const bool confirmed = completed->Wait(kStopWait, nullptr);
  // Gives up this function's reference to the receiver, then the creator's reference on the
  // record.
  output.reset();
  Unref(s);
  return confirmed ? 0 : 1;
}

}  // namespace

extern "C" {

int kiv_sck_preflight(void) {
  return kiv::sim::State::Get().permissions().ScreenRecording() ? 1 : 0;
}

int kiv_sck_request(void) {
  return kiv::sim::State::Get().permissions().RequestScreenRecording() ? 1 : 0;
}

// A max of zero or less writes nothing and answers -1.
int kiv_sck_list(kiv_sck_screen* screens, int max) {
  kiv::sim::Displays& displays = kiv::sim::State::Get().displays();
  std::vector<kiv::sim::Display> active = displays.List();
  if (active.empty()) return -1;
  if (active.size() > kMaxActiveDisplays) active.resize(kMaxActiveDisplays);
  const uint32_t mainID = displays.MainID();
  int written = 0;
  for (const kiv::sim::Display& d : active) {
    if (written >= max) break;
    // Skipped displays do not count against max.
    if (d.Mirrored || d.ModeWidth == 0 || d.ModeHeight == 0) continue;
    kiv_sck_screen& out = screens[written++];
    out.display_id = d.ID;
    out.left = d.X;
    out.top = d.Y;
    out.width = d.Width;
    out.height = d.Height;
    // A non-positive scale is reported as 1.0.
    out.scale = d.Scale > 0 ? d.Scale : 1.0;
    out.primary = d.ID == mainID ? 1 : 0;
  }
  return written > 0 ? written : -1;
}

int kiv_sck_describe(uint32_t display_id, kiv_sck_display* out, char* err, int err_size) {
  const std::optional<Lookup> l = LookUp(display_id, err, err_size);
  if (!l) return -1;
  const kiv::sim::Display& d = l->display;
  *out = kiv_sck_display{};
  out->points_width = static_cast<int32_t>(d.Width);
  out->points_height = static_cast<int32_t>(d.Height);
  out->scale = d.Scale;
  out->display_id = d.ID;
  out->left = d.X;
  out->top = d.Y;
  out->rotation = d.Rotation;
  if (d.ModeWidth > 0 && d.ModeHeight > 0) {
    out->mode_width = d.ModeWidth;
    out->mode_height = d.ModeHeight;
    out->refresh_hz = d.RefreshHz;
  }
  return 0;
}

int kiv_sck_geometry(uint32_t display_id, int32_t* mode_width, int32_t* mode_height, double* x,
                     double* y, double* width, double* height, int32_t* rotation) {
  const std::optional<kiv::sim::Display> d = kiv::sim::State::Get().displays().Find(display_id);
  // The out pointers are written only on success.
  if (!d || d->ModeWidth == 0 || d->ModeHeight == 0) return -1;
  *mode_width = d->ModeWidth;
  *mode_height = d->ModeHeight;
  *x = d->X;
  *y = d->Y;
  *width = d->Width;
  *height = d->Height;
  *rotation = d->Rotation;
  return 0;
}

int kiv_sck_start(uint32_t display_id, int32_t width, int32_t height, int32_t fps, kiv_sck** out,
                  char* err, int err_size) {
  // The capture lock is held for the whole start, including the wait of up to 10 s, so starts and
  // exclusion changes run one at a time against the same list.
  std::lock_guard capture(gCaptureLock);
  const std::optional<Lookup> l = LookUp(display_id, err, err_size);
  if (!l) return -1;
  // Windows not listed yet are left out of the filter silently; the record
  // remembers, so that nobody vouches for them.
  int unmatched = 0;
  const kiv::sim::ContentFilter filter = BuildFilter(*l, gExcluded, &unmatched);
  const kiv::sim::StreamConfig config{width, height, fps};

  auto* s = new (std::nothrow) kiv_sck;
  if (s == nullptr) return Fail(err, err_size, "out of memory");
  // Stored before the start so kiv_sck_excluding is right from the first frame.
  s->unmatched.store(unmatched);
  gLive.fetch_add(1);
  // The receiver's reference brings the count to 2.
  auto receiver = std::make_shared<Receiver>(s);
  std::shared_ptr<kiv::sim::CaptureStream> stream =
      kiv::sim::State::Get().capture().NewStream(filter, config);
  // CoreStart already gave up the creator's reference on failure, and the record was never
  // registered.
  if (CoreStart(s, stream, receiver, err, err_size) != 0) return -1;
  gLiveStreams[s] = {stream, l->display.ID};
  *out = s;
  return 0;
}

// Unregistering first keeps kiv_sck_exclude from touching a stream being stopped; the stop itself
// runs outside the capture lock.
int kiv_sck_stop(kiv_sck* s) {
  if (s == nullptr) return 0;
  {
    std::lock_guard capture(gCaptureLock);
    gLiveStreams.erase(s);
  }
  return CoreStop(s);
}

int kiv_sck_acquire(kiv_sck* s, int32_t timeout_ms, kiv_pixbuf** out, int64_t* age_ns,
                    uint64_t* replaced, char* err, int err_size) {
  std::unique_lock lock(s->lock);
  // A timeout of zero or less does not wait at all.
  if (s->latest == nullptr && !s->stopped && timeout_ms > 0) {
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    s->cond.wait_until(lock, deadline, [s] { return s->latest != nullptr || s->stopped; });
  }
  // A stopped stream fails even while a frame is still waiting.
  if (s->stopped) return Fail(err, err_size, s->stop_error);
  if (s->latest == nullptr) return 1;
  *out = s->latest;
  s->latest = nullptr;
  const int64_t pts = s->latest_pts;
  *replaced = s->replaced;
  lock.unlock();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch())
          .count();
  *age_ns = now - pts;
  return 0;
}

void kiv_sck_release(kiv_pixbuf* buffer) { kiv_pixbuf_release(buffer); }

int kiv_sck_exclude(const uint32_t* ids, int32_t count, char* err, int err_size) {
  std::lock_guard capture(gCaptureLock);
  // The list is replaced before any lookup, so it holds even when updating the streams fails; a
  // negative count counts as 0.
  gExcluded.assign(ids, ids + std::max(count, 0));
  if (gLiveStreams.empty()) return 0;
  const std::optional<Lookup> main = LookUp(0, err, err_size);
  if (!main) return -1;
  for (const auto& [record, entry] : gLiveStreams) {
    const auto& [stream, displayID] = entry;
    // Each stream's filter is built from the main display's listing with only the display ID
    // changed.
    Lookup l{main->display, main->content};
    l.display.ID = displayID;
    int unmatched = 0;
    kiv::sim::ContentFilter filter = BuildFilter(l, gExcluded, &unmatched);
    // Returns -1 at the first stream with unlisted windows; streams already updated keep their new
    // filter, the rest keep the old.
    if (unmatched > 0) {
      return Fail(
          err, err_size,
          fmt::format("{} window(s) to leave out not listed by ScreenCaptureKit", unmatched));
    }
    auto completed = std::make_shared<Completed>();
    stream->UpdateContentFilter(
        std::move(filter),
        [completed](const std::optional<std::string>& e) { completed->Signal(e); });
    std::optional<std::string> failure;
    // Each stream's change is waited for in turn, up to 5 s each, under the capture lock.
    if (!completed->Wait(kFilterWait, &failure)) {
      return Fail(err, err_size, "ScreenCaptureKit did not change the filter within 5 s");
    }
    if (failure) return Fail(err, err_size, "filter change: " + *failure);
    // Cleared only after the service confirmed the filter change.
    record->unmatched.store(0);
  }
  return 0;
}

int kiv_sck_excluding(kiv_sck* s) { return s->unmatched.load() == 0 ? 1 : 0; }

// Any non-null buffer is read as a frame.
int kiv_sck_size(kiv_pixbuf* buffer, int32_t* width, int32_t* height) {
  if (buffer == nullptr) return -1;
  *width = kiv_pixbuf_width(buffer);
  *height = kiv_pixbuf_height(buffer);
  return 0;
}

// Averages each destination pixel over its box of source pixels; bytes 2, 1, 0 of each 4-byte
// source pixel become R, G, B and alpha is always 255.
int kiv_sck_rgba(kiv_pixbuf* buffer, uint8_t* pixels, int32_t width, int32_t height,
                 int32_t* source_width, int32_t* source_height, char* err, int err_size) {
  int32_t sw = 0;
  int32_t sh = 0;
  if (kiv_sck_size(buffer, &sw, &sh) != 0 || width < 1 || height < 1 || width > sw || height > sh) {
    return Fail(err, err_size, "capture: not an NV12 frame of the expected size");
  }
  const uint8_t* src = kiv_pixbuf_const_bytes(buffer);
  const size_t stride = kiv_pixbuf_stride(buffer);
  for (int32_t i = 0; i < height; ++i) {
    // Box bounds by integer division: 1080 rows into 360 gives rows 3i to 3i + 3; 5 columns into 2
    // gives 0 to 2 and 2 to 5.
    const int64_t r0 = int64_t{i} * sh / height;
    const int64_t r1 = std::max(int64_t{i + 1} * sh / height, r0 + 1);
    for (int32_t j = 0; j < width; ++j) {
      const int64_t c0 = int64_t{j} * sw / width;
      const int64_t c1 = std::max(int64_t{j + 1} * sw / width, c0 + 1);
      uint64_t sum[3] = {0, 0, 0};
      for (int64_t k = r0; k < r1; ++k) {
        const uint8_t* px = src + static_cast<size_t>(k) * stride + c0 * 4;
        for (int64_t l = c0; l < c1; ++l, px += 4) {
          sum[0] += px[2];
          sum[1] += px[1];
          sum[2] += px[0];
        }
      }
      const uint64_t n = static_cast<uint64_t>((r1 - r0) * (c1 - c0));
      uint8_t* dst = pixels + (static_cast<size_t>(i) * width + j) * 4;
      // Rounded mean: a 3 x 3 box with sum 2000 gives (2000 + 4) / 9 = 222.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
      dst[3] = 255;
    }
  }
  *source_width = sw;
  *source_height = sh;
  return 0;
}

int64_t kiv_sck_live(void) { return gLive.load(); }

}  // extern "C"
