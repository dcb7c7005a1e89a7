#include "clipboard/watcher.h"

#include <utility>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/wait.h"

namespace kiv::clipboard {

namespace {

net::Sha256Digest Hash(std::string_view text) { return net::Sha256(net::AsBytes(text)); }

LogFunc OrProcessLog(LogFunc logf) {
  if (logf) return logf;
  return [](const std::string& line) { base::Log(line); };
}

}  // namespace

Watcher::Watcher(std::unique_ptr<Pasteboard> board, base::Duration interval, LogFunc logf,
                 base::Clock& clock)
    : board_(std::move(board)),
      interval_(interval),
      logf_(OrProcessLog(std::move(logf))),
      clock_(clock) {}

Watcher::~Watcher() {
  Polling polling;
  {
    std::lock_guard<std::mutex> lock(mu_);
    polling = std::exchange(polling_, {});
  }
  endPolling(std::move(polling));
}

std::unique_ptr<Watcher> NewWatcher(std::unique_ptr<Pasteboard> board, base::Duration interval,
                                    LogFunc logf, base::Clock& clock) {
  return std::make_unique<Watcher>(std::move(board), interval, std::move(logf), clock);
}

std::unique_ptr<Session> Watcher::Session(SendFunc send, ErrorFunc onError, AllowFunc allowed) {
  return std::unique_ptr<clipboard::Session>(
      new clipboard::Session(*this, std::move(send), std::move(onError), std::move(allowed)));
}

void Watcher::startPollingLocked() {
  if (polling_.task.joinable() || sessions_.empty()) return;
  polling_.stop = std::make_shared<base::Event>();
  // Made here rather than on the task, so the first tick is due one interval
  // after sharing was switched on whenever the task gets going.
  auto ticker = std::make_unique<base::Ticker>(clock_, interval_);
  logf_(fmt::format("[CLIPBOARD] pasteboard checks started (every {})",
                    base::gofmt::Duration(interval_)));
  polling_.task = std::thread([this, stop = polling_.stop, ticker = std::move(ticker)] {
    while (base::Wait(*stop, *ticker) == 1) pollStep();
    ticker->Stop();
  });
}

Watcher::Polling Watcher::takeIdlePollingLocked() {
  if (!polling_.task.joinable() || !sessions_.empty()) return {};
  logf_("[CLIPBOARD] pasteboard checks stopped (no clipboard session)");
  return std::exchange(polling_, {});
}

void Watcher::endPolling(Polling polling) {
  if (!polling.task.joinable()) return;
  polling.stop->Set();
  polling.task.join();
}

void Watcher::pollStep() {
  std::lock_guard<std::mutex> lock(mu_);
  if (sessions_.empty() || board_->ChangeCount() == seen_) return;
  // A failed read means the pasteboard changed meanwhile; seen stays, so the
  // next tick reads again.
  base::Result<Item> item = board_->Read();
  if (!item.ok()) return;
  seen_ = item->Count;
  switch (item->Kind) {
    case Kind::kText:
      shareMacTextLocked(*item);
      break;
    case Kind::kTooLarge:
      logf_(fmt::format("[CLIPBOARD] text larger than {} bytes not sent", kMaxText));
      break;
    case Kind::kNoText:
      break;
  }
}

void Watcher::shareMacTextLocked(const Item& item) {
  if (proto::ValidateClipboardText(item.Text)) return;
  const net::Sha256Digest h = Hash(item.Text);
  for (clipboard::Session* session : sessions_) {
    // A session enabled at this very change count already saw this text on
    // the pasteboard before it asked for sharing.
    if (session->baseline_ != item.Count) session->offerLocked(item.Text, h);
  }
}

Session::Session(Watcher& w, SendFunc send, ErrorFunc onError, AllowFunc allowed)
    : w_(w),
      send_(std::move(send)),
      onError_(std::move(onError)),
      allowed_(std::move(allowed)),
      task_([this] { sendLoop(); }) {}

Session::~Session() { Close(); }

void Session::Enable(bool on) {
  Watcher::Polling idle;
  {
    std::lock_guard<std::mutex> lock(w_.mu_);
    if (closed_ || on == enabled_) return;
    enabled_ = on;
    ++generation_;
    if (!on) {
      w_.sessions_.erase(this);
      idle = w_.takeIdlePollingLocked();
    } else {
      baseline_ = w_.board_->ChangeCount();
      haveLast_ = false;
      if (w_.sessions_.empty()) w_.seen_ = baseline_;
      w_.sessions_.insert(this);
      w_.startPollingLocked();
    }
  }
  Watcher::endPolling(std::move(idle));
}

base::Error Session::Receive(std::string_view text) { return receive(text).error(); }

base::Result<bool> Session::receive(std::string_view text) {
  KIV_RETURN_IF_ERROR(proto::ValidateClipboardText(text));
  const net::Sha256Digest h = Hash(text);
  const bool allowed = allowedNow();
  std::lock_guard<std::mutex> lock(w_.mu_);
  if (closed_ || !enabled_ || !allowed) return false;
  // A Mac text queued for this viewer and not yet sent is older than this.
  ++generation_;
  last_ = h;
  haveLast_ = true;
  base::Result<int64_t> count = w_.board_->Write(text);
  if (!count.ok()) {
    w_.logf_("[CLIPBOARD] write failed: " + base::gofmt::ErrorText(count.error()));
    return false;
  }
  // The agent's own write is no change for the poll.
  w_.seen_ = *count;
  const std::string copy(text);
  for (clipboard::Session* other : w_.sessions_) {
    if (other != this) other->offerLocked(copy, h);
  }
  return true;
}

void Session::ReceiveConfirmed(std::string_view text, std::function<void(bool)> callback) {
  base::Result<bool> written = receive(text);
  const bool ok = written.ok() && *written;
  base::RunOnPool([callback = std::move(callback), ok] { callback(ok); });
}

base::Error Session::ReceivePiece(const proto::ClipboardChunk& piece) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(pieceMu_);
    const bool allowed = mayGoOn();
    proto::ClipboardAdd added = transfer_.Add(piece);
    if (added.err) return added.err;
    refused_ = (piece.Offset != 0 && refused_) || !allowed;
    if (!added.complete || refused_) return base::Error();
    text = std::move(added.text);
  }
  return Receive(text);
}

void Session::Close() {
  Watcher::Polling idle;
  {
    std::lock_guard<std::mutex> lock(w_.mu_);
    if (!closed_) {
      enabled_ = false;
      closed_ = true;
      w_.sessions_.erase(this);
      quit_.Set();
      idle = w_.takeIdlePollingLocked();
    }
  }
  Watcher::endPolling(std::move(idle));
  std::lock_guard<std::mutex> lock(joinMu_);
  if (task_.joinable()) task_.join();
}

bool Session::allowedNow() const { return !allowed_ || allowed_(); }

bool Session::mayGoOn() {
  {
    std::lock_guard<std::mutex> lock(w_.mu_);
    if (!enabled_ || closed_) return false;
  }
  return allowedNow();
}

void Session::offerLocked(const std::string& text, const net::Sha256Digest& h) {
  // A text copied while the exchange is refused is not for this viewer, not
  // even once it is allowed again.
  if ((haveLast_ && last_ == h) || !allowedNow()) return;
  last_ = h;
  haveLast_ = true;
  // Newest wins: a text still waiting in the slot is replaced.
  out_.PushNewest(watchUpdate{text, generation_});
}

void Session::sendLoop() {
  for (;;) {
    std::optional<watchUpdate> update;
    if (base::Wait(quit_, out_.Receive(&update)) == 0 || !update) return;
    if (!deliverable(*update)) continue;
    if (base::Error err = deliver(*update)) {
      if (onError_) onError_(err);
      return;
    }
  }
}

bool Session::deliverable(const watchUpdate& update) {
  std::lock_guard<std::mutex> lock(w_.mu_);
  return enabled_ && !closed_ && update.generation == generation_;
}

base::Error Session::deliver(const watchUpdate& update) {
  bool stopped = false;
  const PieceGate gate = [this, &stopped, &update] {
    if (!stopped && !mayGoOn()) {
      stopped = true;
      forget(update.text);
    }
    return !stopped;
  };
  return gate() ? send_(update.text, gate) : base::Error();
}

void Session::forget(std::string_view text) {
  // The viewer did not get the text after all, so a later copy of the same
  // text at the Mac must go out.
  const net::Sha256Digest h = Hash(text);
  std::lock_guard<std::mutex> lock(w_.mu_);
  if (haveLast_ && last_ == h) haveLast_ = false;
}

}  // namespace kiv::clipboard
