/*
 * WaitGroup counts outstanding work and serves as a Wait source that is ready at zero. TaskGroup
 * keeps each thread under an id; a finished thread lists its id in ended_, the next Go joins it,
 * and Wait joins all that remain.
 */
#include "base/sync.h"

#include <cassert>
#include <utility>

namespace kiv::base {

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  assert(count_ >= 0 && "WaitGroup count below zero");
  // Every waiter is woken only when the count reaches zero.
  if (count_ == 0) waiters_.WakeAll();
}

void WaitGroup::WaitZero() { Wait(*this); }

bool WaitGroup::Arm(const std::shared_ptr<Waker>& waker) {
  std::lock_guard<std::mutex> lock(mu_);
  if (count_ == 0) return true;
  waiters_.Add(waker.get());
  return false;
}

void WaitGroup::Disarm(const std::shared_ptr<Waker>& waker) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.Remove(waker.get());
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::function<void()> fn) {
  // Joins finished threads first so that finished entries do not pile up.
  JoinEnded();
  // The lock is held across emplace, so the entry exists before the new thread can check threads_
  // for its id.
  std::lock_guard<std::mutex> lock(mu_);
  std::uint64_t id = nextId_++;
  threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                     fn();
                     std::lock_guard<std::mutex> ended(mu_);
                     // A thread Wait has taken over is joined there.
                     if (threads_.contains(id)) ended_.push_back(id);
                   }));
}

void TaskGroup::Wait() {
  // A task may call Go after the snapshot, so Wait repeats until no thread is left.
  for (;;) {
    std::vector<std::thread> joining;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (threads_.empty()) return;
      for (auto& [id, thread] : threads_) joining.push_back(std::move(thread));
      threads_.clear();
      ended_.clear();
    }
    for (std::thread& thread : joining) thread.join();
  }
}

std::size_t TaskGroup::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  // threads_ still holds finished threads not yet joined, so those in ended_ are subtracted.
  return threads_.size() - ended_.size();
}

void TaskGroup::JoinEnded() {
  std::vector<std::thread> joining;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Each id in ended_ is still in threads_: a thread adds its id only while present, and Wait
    // clears both together.
    for (std::uint64_t id : ended_) {
      auto it = threads_.find(id);
      joining.push_back(std::move(it->second));
      threads_.erase(it);
    }
    ended_.clear();
  }
  for (std::thread& thread : joining) thread.join();
}

}  // namespace kiv::base
