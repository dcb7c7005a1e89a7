#ifndef KIV_SHELL_INPUT_QUEUE_H_
#define KIV_SHELL_INPUT_QUEUE_H_

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/signal.h"
#include "proto/bytes.h"

namespace kiv::shell {

// Viewer input never queues beyond this many blocks.
inline constexpr size_t kInputSlots = 4;

// The blocks between a shell session's control reader and its input
// writer; any thread. The writer takes a block off only once it is
// written, so the block being written keeps its slot and a terminal that
// accepts nothing fills the queue.
class inputQueue {
 public:
  // False when all slots are taken.
  bool offer(proto::Bytes block) {
    std::lock_guard lock(mu_);
    if (blocks_.size() >= kInputSlots) return false;
    blocks_.push_back(std::move(block));
    added_.Notify();
    return true;
  }

  // The oldest block, waiting for one; none once ctx has ended.
  std::optional<proto::Bytes> front(const base::Context& ctx) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!blocks_.empty()) return blocks_.front();
      }
      if (base::Wait(ctx.Done(), added_) == 0) return std::nullopt;
    }
  }

  void pop() {
    std::lock_guard lock(mu_);
    blocks_.pop_front();
  }

 private:
  std::mutex mu_;
  std::deque<proto::Bytes> blocks_;
  base::Signal added_;
};

}  // namespace kiv::shell

#endif  // KIV_SHELL_INPUT_QUEUE_H_
