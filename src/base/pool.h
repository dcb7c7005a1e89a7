#ifndef KIV_BASE_POOL_H_
#define KIV_BASE_POOL_H_

#include <chrono>
#include <functional>

namespace kiv::base {

// Runs fn soon on a thread of the process-wide callback pool, the way Go runs
// a timer's or a context's function on a goroutine of its own. Idle threads
// are reused and a new one starts whenever all are busy, so a callback that
// blocks never delays another. Any thread. After StopPool, fn is dropped.
void RunOnPool(std::function<void()> fn);

// Ends the pool before main returns, so that no callback runs while the
// process's static objects are destroyed: takes no more callbacks, waits up
// to limit for the queued and running ones to finish, and joins the threads
// if they did. A callback still blocked at the limit keeps its thread, which
// the process's exit ends. Called once, by main.
void StopPool(std::chrono::milliseconds limit);

}  // namespace kiv::base

#endif  // KIV_BASE_POOL_H_
