#ifndef KIV_BASE_HANDOFF_H_
#define KIV_BASE_HANDOFF_H_

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/wait.h"

namespace kiv::base {

// A rendezvous, Go's unbuffered channel: an offered value is taken by
// exactly one receiver, or, when the offer gives up, stays with the offerer;
// it is never lost and never taken twice. Any thread may offer, take or close.
template <class T>
class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // Waits until a receiver has taken value. Fails with ctx's error or
  // ErrQueueClosed(), and then value is untouched: the caller still owns it
  // (a connection nobody took is the caller's to close). Offers are taken in
  // the order they were made.
  Error Offer(const Context& ctx, T& value) {
    auto offer = std::make_shared<Pending>(value);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return ErrQueueClosed();
      offers_.push_back(offer);
      receivers_.WakeAll();
    }
    TakenSource taken(*this, *offer);
    Wait(ctx.Done(), taken);
    std::lock_guard<std::mutex> lock(mu_);
    if (offer->taken) return Error();
    std::erase(offers_, offer);
    return closed_ ? ErrQueueClosed() : ctx.Err();
  }
  Error Offer(const Context& ctx, T&& value) { return Offer(ctx, value); }

  // Takes a value some offerer is waiting to hand over, if any.
  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> lock(mu_);
    return TakeLocked();
  }

  // Waits for an offer and takes its value. Fails with ctx's error (an ended
  // ctx wins over an offer at the same moment) or ErrQueueClosed().
  Result<T> Take(const Context& ctx) {
    std::optional<T> value;
    if (Wait(ctx.Done(), Receive(&value)) == 0) return ctx.Err();
    if (!value) return ErrQueueClosed();
    return std::move(*value);
  }

  // Fails every waiting and later offer and take with ErrQueueClosed(); the
  // offerers keep their values. Later calls do nothing.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (const auto& offer : offers_) offer->waiters.WakeAll();
    offers_.clear();
    receivers_.WakeAll();
  }

  // A Wait source that is ready when it took an offered value into *out, or
  // when the hand-off is closed (then *out stays empty).
  class ReceiveSource final : public WaitSource {
   public:
    ReceiveSource(Handoff& handoff, std::optional<T>* out) : handoff_(handoff), out_(out) {}
    bool Arm(const std::shared_ptr<Waker>& waker) override {
      std::lock_guard<std::mutex> lock(handoff_.mu_);
      *out_ = handoff_.TakeLocked();
      if (*out_ || handoff_.closed_) return true;
      handoff_.receivers_.Add(waker.get());
      return false;
    }
    void Disarm(const std::shared_ptr<Waker>& waker) override {
      std::lock_guard<std::mutex> lock(handoff_.mu_);
      handoff_.receivers_.Remove(waker.get());
    }

   private:
    Handoff& handoff_;
    std::optional<T>* out_;
  };
  ReceiveSource Receive(std::optional<T>* out) { return ReceiveSource(*this, out); }

 private:
  struct Pending {
    explicit Pending(T& v) : value(v) {}
    T& value;
    bool taken = false;
    WakerList waiters;
  };

  // Ready when the offer was taken or the hand-off closed.
  struct TakenSource final : WaitSource {
    TakenSource(Handoff& h, Pending& o) : handoff(h), offer(o) {}
    bool Arm(const std::shared_ptr<Waker>& waker) override {
      std::lock_guard<std::mutex> lock(handoff.mu_);
      if (offer.taken || handoff.closed_) return true;
      offer.waiters.Add(waker.get());
      return false;
    }
    void Disarm(const std::shared_ptr<Waker>& waker) override {
      std::lock_guard<std::mutex> lock(handoff.mu_);
      offer.waiters.Remove(waker.get());
    }
    Handoff& handoff;
    Pending& offer;
  };

  std::optional<T> TakeLocked() {
    if (offers_.empty()) return std::nullopt;
    std::shared_ptr<Pending> offer = std::move(offers_.front());
    offers_.pop_front();
    std::optional<T> value(std::move(offer->value));
    offer->taken = true;
    offer->waiters.WakeAll();
    return value;
  }

  std::mutex mu_;
  std::deque<std::shared_ptr<Pending>> offers_;
  bool closed_ = false;
  WakerList receivers_;
};

}  // namespace kiv::base

#endif  // KIV_BASE_HANDOFF_H_
