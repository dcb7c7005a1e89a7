#ifndef KIV_BASE_CONTEXT_H_
#define KIV_BASE_CONTEXT_H_

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/wait.h"

namespace kiv::base {

// Go's context: a cancellation scope with an optional deadline. A context
// ends once, with ErrCanceled() or ErrDeadlineExceeded(); ending a context
// ends every context derived from it. Contexts are shared handles: copy them
// freely and use them from any thread.
class Context {
 public:
  // Background: never ends, has no deadline.
  Context();
  static Context Background() { return Context(); }

  // None while the context runs; afterwards ErrCanceled() or
  // ErrDeadlineExceeded() (a derived context reports its parent's reason).
  Error Err() const;

  // The deadline, the earliest of this context and its ancestors, if any.
  std::optional<TimePoint> Deadline() const;

  // A Wait source ready once the context has ended; it stays ready.
  class DoneSource;
  DoneSource Done() const;

  // Blocks until the context ends and returns Err().
  Error WaitDone() const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithDeadlineAt(const Context&, Clock&,
                                                                  std::optional<TimePoint>);
  friend std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> fn);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

class Context::DoneSource final : public WaitSource {
 public:
  explicit DoneSource(std::shared_ptr<State> state) : state_(std::move(state)) {}
  bool Arm(const std::shared_ptr<Waker>& waker) override;
  void Disarm(const std::shared_ptr<Waker>& waker) override;

 private:
  std::shared_ptr<State> state_;
};

// Ends a context with ErrCanceled(); later calls do nothing. Any thread.
using CancelFunc = std::function<void()>;

// A child of parent that also ends when its cancel function is called. Call
// the cancel function when done with the child so the parent forgets it.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);

// A child of parent that also ends with ErrDeadlineExceeded() once deadline
// passes on clock (at once when it has passed). A tree of contexts uses one
// clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock,
                                            TimePoint deadline);

// WithDeadline(parent, clock, clock.Now() + timeout).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout);

// The shared implementation of the three above; no deadline makes it WithCancel.
std::pair<Context, CancelFunc> WithDeadlineAt(const Context& parent, Clock& clock,
                                              std::optional<TimePoint> deadline);

// Sleeps for d on clock unless ctx ends first; then returns ctx's error.
Error SleepContext(const Context& ctx, Clock& clock, Duration d);

// Stops an AfterFunc: true when it kept the function from running, false when
// the function already ran or is running, or was stopped before. Any thread.
using StopFunc = std::function<bool()>;

// Runs fn once, on a pool thread of its own (RunOnPool), when ctx ends; at
// once when it has ended already. Background never runs it.
StopFunc AfterFunc(const Context& ctx, std::function<void()> fn);

}  // namespace kiv::base

#endif  // KIV_BASE_CONTEXT_H_
