/*
 * Implements the serial main queue. Post appends under mu_ and wakes Run, and PostAfter posts
 * through a clock timer. Run or Drain takes blocks off work_ on the bound main thread and runs
 * them outside the lock, so a block may post more work. The first thread to bind becomes the main
 * thread for good, and IsMainThread and CheckMainThread compare against it.
 */
#include "sim/main_queue.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "sim/person_script.h"
#include "sim/state.h"

namespace kiv::sim {

MainQueue::MainQueue(base::Clock& clock, std::function<bool()> accepting)
    : clock_(&clock), accepting_(std::move(accepting)) {}

// The pending timers are swapped out under mu_ and stopped outside it, since a firing callback
// takes mu_ itself through Post.
MainQueue::~MainQueue() {
  // Timers first: a late one must not post into a queue that is going.
  std::list<std::shared_ptr<Delayed>> delayed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    delayed.swap(delayed_);
  }
  for (auto& d : delayed) d->timer.Stop();
}

MainQueue& MainQueue::Get() {
  // Never destroyed: blocks posted by threads still running at exit must
  // find the queue.
  static MainQueue* queue =
      new MainQueue(base::SystemClock(), [] { return State::Get().GuiSession(); });
  return *queue;
}

void MainQueue::Post(std::function<void()> fn) {
  if (accepting_ && !accepting_()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    work_.push_back(std::move(fn));
  }
  ready_.notify_one();
}

void MainQueue::PostAfter(base::Duration d, std::function<void()> fn) {
  if (accepting_ && !accepting_()) return;
  // The callback holds only a weak pointer, because the Delayed owns the timer that owns the
  // callback and a strong pointer would keep both alive. accepting_ is checked again through Post
  // when the timer fires.
  auto delayed = std::make_shared<Delayed>();
  std::weak_ptr<Delayed> weak = delayed;
  delayed->timer = clock().AfterFunc(d, [this, weak, fn = std::move(fn)] {
    if (auto self = weak.lock()) self->done.store(true);
    Post(fn);
  });
  std::lock_guard<std::mutex> lock(mu_);
  // Fired timers are forgotten here, away from their own callbacks.
  delayed_.remove_if([](const std::shared_ptr<Delayed>& p) { return p->done.load(); });
  delayed_.push_back(std::move(delayed));
}

void MainQueue::BindMainThread() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!bound_.load()) {
    main_ = std::this_thread::get_id();
    bound_.store(true);
    return;
  }
  if (main_ != std::this_thread::get_id()) {
    std::fputs("sim: the main queue is bound to another thread\n", stderr);
    std::abort();
  }
}

void MainQueue::Run() {
  BindMainThread();
  if (this == &Get()) StartPersonScript();
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate guards against spurious wake-ups. fn runs after the lock is released, so it
      // can Post without deadlocking.
      ready_.wait(lock, [this] { return !work_.empty(); });
      fn = std::move(work_.front());
      work_.pop_front();
    }
    fn();
  }
}

std::size_t MainQueue::Drain() {
  BindMainThread();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The swap takes only what is queued now, and blocks the batch posts land in the emptied work_
    // for the next Drain. For example, two queued blocks of which one posts a third make this
    // return 2.
    batch.swap(work_);
  }
  for (auto& fn : batch) fn();
  return batch.size();
}

std::size_t MainQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return work_.size();
}

bool MainQueue::IsMainThread() const {
  if (!bound_.load()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  return main_ == std::this_thread::get_id();
}

void MainQueue::CheckMainThread(const char* what) const {
#ifndef NDEBUG
  if (!IsMainThread()) {
    std::fprintf(stderr, "sim: %s touched off the main thread\n", what);
    std::abort();
  }
#else
  (void)what;
#endif
}

}  // namespace kiv::sim
