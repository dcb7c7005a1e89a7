/*
 * A slideshow drives one presentation window: it collects "show" packets until the first picture
 * is complete, decodes and shows it, then loops over "slide" and "turn" messages. Each slide
 * decodes on a background task. A shared counter and condition variable bound how many decode at
 * once, and finished slides come back through a done list and a signal that wakes the loop.
 * Player::show opens the window, runs the slideshow, closes the window and only then calls end,
 * which stops waiting decodes and releases held pictures. The tasks keep decodeShare alive through
 * a shared_ptr, so it can outlive the slideshow.
 */
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/wait.h"
#include "player/player.h"
#include "presentation/assembler.h"

namespace kiv::player {

namespace {

using Outcome = std::pair<std::string, std::string>;

// Period of the ticker in both wait loops: each tick re-runs check, so an escape or a lost screen
// is noticed within about this time even when no message arrives.
constexpr std::chrono::milliseconds kTick(100);
// Length of the cross fade used when a turn asks for one and the previous slide can fade.
constexpr std::chrono::seconds kFade(2);
// Slides of one presentation decoding at once. Every "slide" starts its
// decode at once, and a small file can hold a huge picture, so without a
// bound a burst of slides would hold many decoded pictures in memory at once.
constexpr int kDecodesAtOnce = 2;

// One slide's decode state: the task fills prepared or err before handing the slide back, and the
// loop sets ready once it takes it.
struct slide {
  uint32_t number = 0;
  std::string name;
  PictureRef prepared;
  base::Error err;
  // Read and written only on the show loop's task; set when the slide comes back through done, or
  // at once for the first picture.
  bool ready = false;
  // Cleared once the slideshow no longer holds the slide: a decode that has
  // not started by then is skipped.
  std::atomic<bool> wanted{true};
};
using SlideRef = std::shared_ptr<slide>;

// What the slideshow shares with its decoding tasks.
struct decodeShare {
  // The window, kept here so decode tasks can Prepare on it and Release on it after the slideshow
  // itself is gone.
  std::shared_ptr<Window> w;
  std::mutex mu;
  std::condition_variable slotFree;
  // Tasks now decoding, never above kDecodesAtOnce.
  int decoding = 0;           // under mu
  // Slides finished by tasks but not yet taken by the loop or by end.
  std::vector<SlideRef> done;  // under mu
  // Set by end; a task that finishes afterwards releases its own picture instead of queuing it.
  bool ended = false;         // under mu
  // Wakes run's wait when a task queues a slide.
  base::Signal decoded;
};

}  // namespace

// The slideshow of one open window. Every step but prepare runs on the show
// loop's task and touches the state without locks.
class slideshow {
 public:
  // The window goes into share_ so that running decode tasks can reach it through their own copy
  // of share_.
  slideshow(Player& player, std::shared_ptr<Presentation> p, std::shared_ptr<Window> w)
      : player_(player), p_(std::move(p)), share_(std::make_shared<decodeShare>()) {
    share_->w = std::move(w);
  }

  Outcome run();
  void end();

 private:
  Window& w() { return *share_->w; }
  base::Error check();
  Outcome fail(const base::Error& err);
  Outcome firstPicture(std::optional<proto::Bytes>* data, proto::AIPresentation* completing);
  Outcome showFirst(const proto::Bytes& data, const proto::AIPresentation& completing);
  void begin(uint32_t number, const std::string& name, const PictureRef& picture);
  void handle(const proto::AIPresentation& message);
  std::vector<SlideRef> takeDecoded();
  void ready(const SlideRef& s);
  void show(const SlideRef& s, bool fadeWanted);
  void forget(const std::vector<uint32_t>& numbers);
  void drop(uint32_t number);
  void prepare(const SlideRef& s, const proto::Bytes& data);
  void release(const SlideRef& s);

  Player& player_;
  std::shared_ptr<Presentation> p_;
  std::shared_ptr<decodeShare> share_;
  presentation::PacketAssembler assembler_;
  bool enabled_ = false;
  std::map<uint32_t, SlideRef> slides_;
  proto::SlideRecency held_;
  uint32_t pending_ = 0;
  bool fade_ = false;
  SlideRef shown_;
};

// An escape is turned into an ended presentation first, so fail then returns the presentation's
// own outcome. Losing permission maps to ErrScreenUnavailable, which fail reports as
// "disconnected".
base::Error slideshow::check() {
  if (w().Escaped()->IsSet()) p_->End(ErrEscaped());
  if (base::Error err = p_->Scope().Err()) return err;
  if (p_->Permitted()) return w().Check();
  return ErrScreenUnavailable();
}

// Order matters: an ended presentation keeps its outcome, a lost screen is "disconnected" without
// a log line, and anything else is logged and reported as a generic error naming player_.System.
Outcome slideshow::fail(const base::Error& err) {
  if (p_->Ended()) return p_->Outcome();
  if (err.Is(ErrScreenUnavailable())) return {"disconnected", ""};
  base::Logf("[PRESENT] {} failed: {}", p_->ID, err.Text());
  return {"error", player_.System + " could not display the media."};
}

// Wait results: 0 inbox, 1 tick, 2 view change, anything else scope done. Only "show" packets
// count, and each is acknowledged with "ready". An empty outcome means data now holds the whole
// picture and completing holds its last packet.
Outcome slideshow::firstPicture(std::optional<proto::Bytes>* data, proto::AIPresentation* completing) {
  base::Ticker tick(player_.clock_, kTick);
  while (!data->has_value()) {
    switch (base::Wait(p_->Inbox.Ready(), tick, p_->ViewChanged(), p_->Scope().Done())) {
      case 0: {
        auto m = p_->Inbox.Take();
        if (!m || m->Operation != "show") break;
        if (base::Error err = check()) return fail(err);
        auto added = assembler_.Add(*m);
        if (!added.ok()) return fail(added.error());
        // A Reply that reports failure is taken as a lost connection.
        if (p_->Reply("ready", "")) return {"disconnected", ""};
        // The assembler yields bytes only on the last packet; that packet's Generation and Name
        // name the first slide.
        if (added->has_value()) {
          *data = std::move(*added);
          *completing = std::move(*m);
        }
        break;
      }
      case 1:
        if (base::Error err = check()) return fail(err);
        break;
      case 2: p_->ApplyView(w()); break;
      default: return p_->Outcome();
    }
  }
  return {};
}

// Decodes, prepares and shows the first picture without a fade, then reports "shown" with an
// optional remark. The second check releases the prepared picture, since nothing else holds it
// yet.
Outcome slideshow::showFirst(const proto::Bytes& data, const proto::AIPresentation& completing) {
  auto image = player_.decode(data, p_->Scope());
  // A decode error goes back with its own text rather than through fail.
  if (!image.ok()) return p_->Ended() ? p_->Outcome() : Outcome{"error", image.error().Text()};
  if (base::Error err = check()) return fail(err);
  auto picture = w().Prepare(*image);
  if (!picture.ok()) return fail(picture.error());
  if (base::Error err = check()) {
    w().Release(*picture);
    return fail(err);
  }
  const base::Error shown = w().Show(nullptr, *picture, "", base::Duration::zero());
  // begin runs before the Show error is handled, so the picture is already owned by a slide, or
  // released, when fail returns.
  begin(completing.Generation, completing.Name, *picture);
  if (shown) return fail(shown);

  // Windows that can report visibility delay "shown" until they are on screen.
  if (auto* visible = dynamic_cast<VisibleWindow*>(share_->w.get())) {
    if (base::Error err = visible->WaitVisible(p_->Scope())) {
      if (p_->Ended()) return p_->Outcome();
      return {"error", err.Text()};
    }
    if (base::Error err = check()) return fail(err);
  }
  std::string remark;
  if (auto* remarker = dynamic_cast<Remarker*>(share_->w.get())) remark = remarker->Remark();
  if (p_->Reply("shown", remark)) return {"disconnected", ""};
  return {};
}

// An outcome with an empty first member means keep going; any other ends the show.
Outcome slideshow::run() {
  std::optional<proto::Bytes> data;
  proto::AIPresentation completing;
  if (Outcome out = firstPicture(&data, &completing); !out.first.empty()) return out;
  if (Outcome out = showFirst(*data, completing); !out.first.empty()) return out;

  base::Ticker tick(player_.clock_, kTick);
  for (;;) {
    // Wait results: 0 decoded, 1 inbox, 2 tick, 3 view change, anything else scope done.
    switch (base::Wait(share_->decoded, p_->Inbox.Ready(), tick, p_->ViewChanged(), p_->Scope().Done())) {
      case 0:
        if (base::Error err = check()) return fail(err);
        for (const SlideRef& s : takeDecoded()) ready(s);
        break;
      case 1: {
        auto m = p_->Inbox.Take();
        if (!m) break;
        if (base::Error err = check()) return fail(err);
        // Slide packets are reassembled like the first picture; once complete, the message carries
        // the whole data with More cleared, so handle sees one finished slide. Turns go straight
        // through.
        if (m->Operation == "slide") {
          auto added = assembler_.Add(*m);
          if (!added.ok()) return fail(added.error());
          if (p_->Reply("ready", "")) return {"disconnected", ""};
          if (!added->has_value()) break;
          m->Data = std::move(**added);
          m->More = false;
        }
        handle(*m);
        break;
      }
      case 2:
        if (base::Error err = check()) return fail(err);
        break;
      case 3: p_->ApplyView(w()); break;
      default: return p_->Outcome();
    }
  }
}

// Generation 0 shows the first picture without making it a slide: the picture is released and
// enabled_ stays false, so handle ignores every later message. Otherwise it becomes held slide
// number, already ready and shown. The recency result is discarded because slides_ holds nothing
// else yet.
void slideshow::begin(uint32_t number, const std::string& name, const PictureRef& picture) {
  if (number == 0) {
    w().Release(picture);
    return;
  }
  enabled_ = true;
  auto s = std::make_shared<slide>();
  s->number = number;
  s->name = name;
  s->prepared = picture;
  s->ready = true;
  slides_[number] = s;
  shown_ = s;
  (void)held_.Use(number);
}

// A turn updates recency, drops evicted slides and shows the target if it is ready. If it is not,
// the number and fade wait in pending_ and fade_ for ready to pick them up. A slide replaces any
// earlier slide of the same number and starts a decode task.
void slideshow::handle(const proto::AIPresentation& message) {
  if (!enabled_) return;
  const uint32_t number = message.Generation;
  if (message.Operation == "turn") {
    forget(held_.Use(number));
    auto it = slides_.find(number);
    if (it == slides_.end()) {
      base::Logf("[PRESENT] {} turned to slide {}, which it does not hold", p_->ID, number);
    } else if (it->second->ready) {
      pending_ = 0;
      show(it->second, message.Fade);
    } else {
      pending_ = number;
      fade_ = message.Fade;
    }
    return;
  }
  if (message.Operation != "slide") return;
  if (slides_.contains(number)) drop(number);
  auto s = std::make_shared<slide>();
  s->number = number;
  s->name = message.Name;
  slides_[number] = s;
  forget(held_.Use(number));
  // The task captures share_, the slide, a copy of the data and the decoder, never this. A third
  // slide waits while two decode. If the slide is dropped first, it wakes and skips with a "no
  // longer held" error.
  player_.tasks_.Go([this_share = share_, s, data = message.Data, decode = player_.decode, p = p_] {
    const std::string task = fmt::format("slide {}", s->number);
    p->setTask(task, "waiting to decode");
    bool decoding = false;
    {
      std::unique_lock lock(this_share->mu);
      this_share->slotFree.wait(lock, [&] {
        return this_share->decoding < kDecodesAtOnce || this_share->ended || !s->wanted;
      });
      decoding = !this_share->ended && s->wanted;
      if (decoding) ++this_share->decoding;
    }
    if (decoding) {
      p->setTask(task, "decoding");
      auto image = decode(data, p->Scope());
      if (!image.ok()) {
        s->err = image.error();
      } else if (auto picture = this_share->w->Prepare(*image); picture.ok()) {
        s->prepared = *picture;
      } else {
        s->err = picture.error();
      }
    } else {
      s->err = base::Error("slide: no longer held");
    }
    {
      std::lock_guard lock(this_share->mu);
      if (decoding) --this_share->decoding;
      if (this_share->ended) {
        if (s->prepared) this_share->w->Release(s->prepared);
        s->prepared = nullptr;
      } else {
        this_share->done.push_back(s);
      }
    }
    // Frees a slot for a waiting task and wakes the loop.
    this_share->slotFree.notify_all();
    this_share->decoded.Notify();
    p->endTask(task);
  });
}

std::vector<SlideRef> slideshow::takeDecoded() {
  std::lock_guard lock(share_->mu);
  return std::exchange(share_->done, {});
}

// A slide that came back after it was dropped or replaced no longer matches the map entry, so its
// picture is released. Otherwise it is shown if a turn is waiting for it.
void slideshow::ready(const SlideRef& s) {
  s->ready = true;
  auto it = slides_.find(s->number);
  if (it == slides_.end() || it->second != s) {
    release(s);
    return;
  }
  if (pending_ == s->number) {
    pending_ = 0;
    show(s, fade_);
  }
}

// A failed slide shows a notice with its file name instead. A fade needs a different previous
// slide that is ready, error-free and still holds its picture, which a drop may have cleared.
// Errors are only logged, and shown_ moves to s either way.
void slideshow::show(const SlideRef& s, bool fadeWanted) {
  const SlideRef previous = std::exchange(shown_, s);
  base::Error err;
  if (s->err) {
    w().SetFile(s->name);
    err = w().Notice("This picture cannot be shown: " + s->err.Text());
  } else {
    const bool fade = fadeWanted && previous != nullptr && previous != s && previous->ready && !previous->err &&
                      previous->prepared != nullptr;
    err = w().Show(fade ? previous->prepared : nullptr, s->prepared, s->name,
                   fade ? base::Duration(kFade) : base::Duration::zero());
  }
  if (err) base::Logf("[PRESENT] {} slide {}: {}", p_->ID, s->number, err.Text());
}

// Numbers evicted by recency; some may already be gone from slides_.
void slideshow::forget(const std::vector<uint32_t>& numbers) {
  for (uint32_t number : numbers) {
    if (slides_.contains(number)) drop(number);
  }
}

// Callers make sure number is in slides_. wanted is set under mu so a waiting task's predicate
// sees it. An unready slide is left to its task: ready releases it when it returns, because the
// map no longer points to it.
void slideshow::drop(uint32_t number) {
  auto it = slides_.find(number);
  const SlideRef s = it->second;
  slides_.erase(it);
  {
    std::lock_guard lock(share_->mu);
    s->wanted = false;
  }
  share_->slotFree.notify_all();
  if (s->ready) release(s);
}

// Clearing prepared makes a second release do nothing.
void slideshow::release(const SlideRef& s) {
  if (s->prepared && !s->err) w().Release(s->prepared);
  s->prepared = nullptr;
}

// ended is set under the same lock that guards done, so every task either queued before this and
// is released here, or releases its own picture later. Slides still decoding are left to their
// tasks.
void slideshow::end() {
  std::vector<SlideRef> done;
  {
    std::lock_guard lock(share_->mu);
    share_->ended = true;
    done = std::exchange(share_->done, {});
  }
  share_->slotFree.notify_all();
  for (const SlideRef& s : done) release(s);
  for (auto& [number, s] : slides_) {
    if (s->ready) release(s);
  }
  slides_.clear();
  shown_ = nullptr;
}

// The window closes before slides.end releases the pictures; the close is timed and logged. The
// slideshow lives on this stack frame, while tasks keep share_ alive.
std::pair<std::string, std::string> Player::show(const std::shared_ptr<Presentation>& n, Host& host,
                                                 const proto::AIPresentation& first) {
  if (n->Ended()) return n->Outcome();
  if (!n->Permitted()) return {"disconnected", ""};
  auto opened = host.OpenWindow(*n, first);
  if (!opened.ok()) {
    if (n->Ended() || opened.error().Is(ErrScreenUnavailable())) return {"disconnected", ""};
    base::Logf("[PRESENT] {} window: {}", n->ID, opened.error().Text());
    return {"error", opened.error().Text()};
  }
  std::shared_ptr<Window> w = *opened;
  slideshow slides(*this, n, w);
  n->ApplyView(*w);
  EndOnEscape(n, w->Escaped());
  const Outcome out = slides.run();
  const base::TimePoint start = clock_.Now();
  w->Close();
  base::Logf("[PRESENT] {} window closed in {}", n->ID,
             base::gofmt::Duration(std::chrono::round<std::chrono::milliseconds>(clock_.Since(start))));
  slides.end();
  return out;
}

}  // namespace kiv::player
