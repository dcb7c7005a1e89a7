#ifndef KIV_BASE_SYNC_H_
#define KIV_BASE_SYNC_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/wait.h"

namespace kiv::base {

// Go's sync.WaitGroup: a counter of unfinished work that one or more threads
// wait to reach zero. Any thread. As a Wait source it is ready while the
// count is zero; it takes nothing.
class WaitGroup final : public WaitSource {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds n (may be negative) to the count; the count must not go below zero.
  void Add(int n);

  // Add(-1).
  void Done() { Add(-1); }

  // Blocks until the count is zero. Returns only once the Done that made it
  // zero has let go of the group, so the group may be destroyed at once.
  void WaitZero();

  bool Arm(const std::shared_ptr<Waker>& waker) override;
  void Disarm(const std::shared_ptr<Waker>& waker) override;

 private:
  std::mutex mu_;
  int count_ = 0;
  WakerList waiters_;
};

// Owns the threads it starts and joins them all: Wait and the destructor
// return only after every thread has ended, so no thread outlives its group.
// Threads that ended are joined as new ones start, so a long-lived group
// (one thread per connection) holds no dead threads. Any thread may call Go,
// also a thread of the group; Wait and the destructor must not run on one.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts fn on a new thread of the group.
  void Go(std::function<void()> fn);

  // Joins every thread of the group, also threads started while it waits.
  void Wait();

  // Threads started and not yet ended.
  std::size_t Running() const;

 private:
  void JoinEnded();

  mutable std::mutex mu_;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> ended_;
};

}  // namespace kiv::base

#endif  // KIV_BASE_SYNC_H_
