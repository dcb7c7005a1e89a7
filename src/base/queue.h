#ifndef KIV_BASE_QUEUE_H_
#define KIV_BASE_QUEUE_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/wait.h"

namespace kiv::base {

// "base: queue closed": a push to a closed Queue or Handoff, or a pop from a
// closed one that has nothing left.
const Error& ErrQueueClosed();

// A bounded FIFO queue between threads, Go's buffered channel. Any thread
// may push, pop, wait or close. Pushes that fail leave the caller's value
// untouched, so a refused value is never lost.
template <class T>
class Queue {
 public:
  // capacity must be at least 1.
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends value when there is room and the queue is open; otherwise returns
  // false and leaves value as it was.
  bool TryPush(T& value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(value));
    return true;
  }
  bool TryPush(T&& value) { return TryPush(value); }

  // Appends value, dropping the oldest item when full (a newest-wins
  // mailbox). False, value untouched, when the queue is closed.
  bool PushNewest(T& value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (items_.size() >= capacity_) items_.pop_front();
    PushLocked(std::move(value));
    return true;
  }
  bool PushNewest(T&& value) { return PushNewest(value); }

  // Appends value, waiting for room. Fails with ctx's error or
  // ErrQueueClosed(), and then value is untouched. An ended ctx wins over
  // room that is free at the same moment.
  Error Push(const Context& ctx, T& value) {
    SendSource send(*this, value);
    if (Wait(ctx.Done(), send) == 0) return ctx.Err();
    return send.closed ? ErrQueueClosed() : Error();
  }
  Error Push(const Context& ctx, T&& value) { return Push(ctx, value); }

  // The oldest item, if any; also after Close until the queue is drained.
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    return PopLocked();
  }

  // The oldest item, waiting for one. Fails with ctx's error (an ended ctx
  // wins over an item at the same moment), or with ErrQueueClosed() once the
  // queue is closed and drained.
  Result<T> Pop(const Context& ctx) {
    std::optional<T> item;
    if (Wait(ctx.Done(), Receive(&item)) == 0) return ctx.Err();
    if (!item) return ErrQueueClosed();
    return std::move(*item);
  }

  // Refuses further pushes and wakes every waiter; the items already queued
  // can still be popped. Later calls do nothing.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    receivers_.WakeAll();
    senders_.WakeAll();
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  // A Wait source that is ready when it popped an item into *out, or when the
  // queue is closed and drained (then *out stays empty).
  class ReceiveSource final : public WaitSource {
   public:
    ReceiveSource(Queue& queue, std::optional<T>* out) : queue_(queue), out_(out) {}
    bool Arm(const std::shared_ptr<Waker>& waker) override {
      std::lock_guard<std::mutex> lock(queue_.mu_);
      *out_ = queue_.PopLocked();
      if (*out_ || queue_.closed_) return true;
      queue_.receivers_.Add(waker.get());
      return false;
    }
    void Disarm(const std::shared_ptr<Waker>& waker) override {
      std::lock_guard<std::mutex> lock(queue_.mu_);
      queue_.receivers_.Remove(waker.get());
    }

   private:
    Queue& queue_;
    std::optional<T>* out_;
  };
  ReceiveSource Receive(std::optional<T>* out) { return ReceiveSource(*this, out); }

 private:
  // Ready when it pushed the value or found the queue closed.
  struct SendSource final : WaitSource {
    SendSource(Queue& q, T& v) : queue(q), value(v) {}
    bool Arm(const std::shared_ptr<Waker>& waker) override {
      std::lock_guard<std::mutex> lock(queue.mu_);
      closed = queue.closed_;
      if (closed) return true;
      if (queue.items_.size() < queue.capacity_) {
        queue.PushLocked(std::move(value));
        return true;
      }
      queue.senders_.Add(waker.get());
      return false;
    }
    void Disarm(const std::shared_ptr<Waker>& waker) override {
      std::lock_guard<std::mutex> lock(queue.mu_);
      queue.senders_.Remove(waker.get());
    }
    Queue& queue;
    T& value;
    bool closed = false;
  };

  void PushLocked(T&& value) {
    items_.push_back(std::move(value));
    receivers_.WakeAll();
  }

  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    senders_.WakeAll();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  WakerList receivers_;
  WakerList senders_;
};

}  // namespace kiv::base

#endif  // KIV_BASE_QUEUE_H_
