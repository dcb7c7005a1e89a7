#ifndef KIV_BASE_POOL_H_
#define KIV_BASE_POOL_H_

#include <functional>

namespace kiv::base {

// Runs fn soon on a thread of the process-wide callback pool, the way Go runs
// a timer's or a context's function on a goroutine of its own. Idle threads
// are reused and a new one starts whenever all are busy, so a callback that
// blocks never delays another. The pool's threads are joined when the process
// exits. Any thread.
void RunOnPool(std::function<void()> fn);

}  // namespace kiv::base

#endif  // KIV_BASE_POOL_H_
