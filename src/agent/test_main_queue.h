#ifndef KIV_AGENT_TEST_MAIN_QUEUE_H_
#define KIV_AGENT_TEST_MAIN_QUEUE_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "sim/main_queue.h"

namespace kiv::agent {

// Runs body on a task of its own while the calling thread serves the main
// queue, as the AppKit loop would. The test program's thread stays the one
// main thread of the process, whichever test drains the queue.
inline void ServeWhile(const std::function<void()>& body) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    body();
    done.store(true);
  });
  while (!done.load()) {
    if (sim::MainQueue::Get().Drain() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  worker.join();
  sim::MainQueue::Get().Drain();
}

}  // namespace kiv::agent

#endif  // KIV_AGENT_TEST_MAIN_QUEUE_H_
