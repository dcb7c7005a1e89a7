/*
 * Runs queued callbacks on one process-wide set of threads. Run queues a job; it starts a thread
 * when fewer threads are idle than jobs are queued, and otherwise wakes one idle thread. Each
 * thread counts itself idle while waiting and keeps taking jobs, even after stopping is set, until
 * the queue is empty. Stop then waits on left_ until every thread has counted itself out.
 */
#include "base/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace kiv::base {
namespace {

class CallbackPool {
 public:
  CallbackPool() = default;
  CallbackPool(const CallbackPool&) = delete;
  CallbackPool& operator=(const CallbackPool&) = delete;

  void Run(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    // For example, with 1 idle thread and 2 queued jobs, a second thread starts.
    if (idle_ < jobs_.size()) {
      threads_.emplace_back([this] { Work(); });
    } else {
      cv_.notify_one();
    }
  }

  void Stop(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    bool finished = left_.wait_for(lock, limit, [this] { return exited_ == threads_.size(); });
    if (!finished) return;
    std::vector<std::thread> threads = std::move(threads_);
    threads_.clear();
    exited_ = 0;
    lock.unlock();
    for (std::thread& thread : threads) thread.join();
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // Waking up with no job means stopping is set and the queue is drained.
      if (jobs_.empty()) break;
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      // Destroys the callback's captures before the lock is taken again.
      fn = nullptr;
      lock.lock();
    }
    ++exited_;
    left_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable left_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t exited_ = 0;
  bool stopping_ = false;
};

// Never destroyed: a destructor would join, after main, threads whose
// callbacks use objects already gone. Threads still in it at the end are
// ended by the process's exit.
CallbackPool& ThePool() {
  static CallbackPool* pool = new CallbackPool;
  return *pool;
}

}  // namespace

void RunOnPool(std::function<void()> fn) { ThePool().Run(std::move(fn)); }

void StopPool(std::chrono::milliseconds limit) { ThePool().Stop(limit); }

}  // namespace kiv::base
