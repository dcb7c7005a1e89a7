#ifndef KIV_SIM_MAIN_QUEUE_H_
#define KIV_SIM_MAIN_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace kiv::sim {

// The simulated Mac's main dispatch queue: the one serial queue on which
// every window, panel, menu and status item is touched. Work runs in the
// order it was posted, one block at a time, on the main thread; nothing that
// posts ever waits for it.
//
// The main thread is the first thread that binds to the queue (BindMainThread,
// Run or Drain) and stays that thread for the life of the queue. The agent's
// menu bar and the overlay share the process's queue (Get).
class MainQueue {
 public:
  // accepting tells whether posted work is kept; work posted while it says
  // false is dropped, as nobody would ever serve it. Empty: always kept.
  explicit MainQueue(base::Clock& clock, std::function<bool()> accepting = {});
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue();

  // The process's main queue, on the system clock, keeping work only while
  // the simulated Mac has a GUI login session.
  static MainQueue& Get();

  // Appends fn. Any thread; returns at once.
  void Post(std::function<void()> fn);

  // Appends fn once d has passed on the queue's clock. Any thread.
  void PostAfter(base::Duration d, std::function<void()> fn);

  // Makes the calling thread the main thread, as the AppKit start-up does
  // before its loop runs. Aborts when another thread is the main thread.
  void BindMainThread();

  // Serves the queue on the calling thread (the main thread from then on)
  // and never returns. The process's queue brings the person of the KIV_SIM
  // file's script in front of the Mac as it starts.
  [[noreturn]] void Run();

  // For tests: runs, on the calling thread (bound as the main thread), the
  // work queued when Drain was called, in order; work those blocks post
  // waits for the next Drain. Returns how many blocks ran.
  std::size_t Drain();

  // Blocks queued and not yet run.
  std::size_t Size() const;

  // True on the main thread.
  bool IsMainThread() const;

  // Aborts with a message naming what when the caller is not on the main
  // thread: window state must never be touched from anywhere else. Checked in
  // debug builds only.
  void CheckMainThread(const char* what) const;

  // The clock PostAfter counts on. Tests replace it (base::FakeClock) before
  // anything is posted; timers pending on the old clock still post.
  base::Clock& clock() const { return *clock_.load(); }
  void UseClock(base::Clock& clock) { clock_.store(&clock); }

 private:
  // One pending PostAfter; done once its timer has posted.
  struct Delayed {
    base::Timer timer;
    std::atomic<bool> done{false};
  };

  std::atomic<base::Clock*> clock_;
  const std::function<bool()> accepting_;

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
  std::thread::id main_;
  std::atomic<bool> bound_{false};
  std::list<std::shared_ptr<Delayed>> delayed_;
};

}  // namespace kiv::sim

#endif  // KIV_SIM_MAIN_QUEUE_H_
