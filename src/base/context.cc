/*
 * Implements cancellation contexts as a tree of shared State nodes. Deriving a context registers
 * it weakly with an endable parent and, when its own deadline is earlier, arms a clock timer.
 * Ending a node records the first error under its mutex, collects live children, AfterFunc entries
 * and the deadline timer, and wakes waiters; then, outside the lock, it stops the timer, unlinks
 * from the parent, ends the children with the same error and launches the entries. Done sources
 * add wakers to a node's waiter list, and the background node, which cannot end, accepts none.
 */
#include "base/context.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/pool.h"

namespace kiv::base {
namespace {

// One AfterFunc registration; whoever flips `claimed` first decides whether
// the function runs (the ending context) or not (its stop function).
struct AfterEntry {
  std::function<void()> fn;
  std::atomic<bool> claimed{false};
};

// exchange returns the previous value, so only the first of Launch and the stop function sees
// false; the winner here runs fn on the pool rather than on the thread that ended the context.
void Launch(const std::shared_ptr<AfterEntry>& entry) {
  if (entry->claimed.exchange(true)) return;
  RunOnPool([entry] { entry->fn(); });
}

}  // namespace

// A child holds its parent strongly and the parent holds its children weakly,
// so a running tree stays connected while anyone holds a descendant, and a
// dropped child leaves its parent's list in its destructor.
struct Context::State {
  State(std::shared_ptr<State> parentState, bool endable)
      : parent(std::move(parentState)), canEnd(endable) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // A State destroyed while its parent still runs erases its own key from the parent's children,
  // so the map does not keep entries for dead children; the background parent keeps no list.
  ~State() {
    if (parent && parent->canEnd) {
      std::lock_guard<std::mutex> lock(parent->mu);
      parent->children.erase(this);
    }
  }

  // Ends this context and its descendants with err; the first end wins.
  void End(const Error& why) {
    // Children are ended only after mu is released, because each child's End locks this node's mu
    // to unlink itself and would deadlock if it were still held.
    std::vector<std::shared_ptr<State>> ending;
    std::vector<std::shared_ptr<AfterEntry>> afterFns;
    Timer stopping;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A set err means an earlier End won, so later calls, such as cancel after a deadline, keep
      // the first reason.
      if (err) return;
      err = why;
      for (auto& [raw, weak] : children) {
        if (auto child = weak.lock()) ending.push_back(std::move(child));
      }
      children.clear();
      for (auto& [id, entry] : afters) afterFns.push_back(std::move(entry));
      afters.clear();
      // With err already set, WithDeadlineAt will not store a new timer, so the one moved out here
      // is the last, and it is stopped after unlocking.
      stopping = std::move(deadlineTimer);
      waiters.WakeAll();
    }
    stopping.Stop();
    // Unlinking here lets an ended child leave the parent's map at once, instead of when its last
    // handle goes.
    if (parent && parent->canEnd) {
      std::lock_guard<std::mutex> lock(parent->mu);
      parent->children.erase(this);
    }
    // Children end with this node's error, which is how a derived context reports its parent's
    // reason.
    for (const auto& child : ending) child->End(why);
    for (const auto& entry : afterFns) Launch(entry);
  }

  Error Err() {
    std::lock_guard<std::mutex> lock(mu);
    return err;
  }

  const std::shared_ptr<State> parent;
  const bool canEnd;
  std::optional<TimePoint> deadline;  // set before the state is shared

  std::mutex mu;
  Error err;
  // Keyed by raw pointer so that the destructor, which can no longer form a weak_ptr to itself,
  // can still erase its entry.
  std::unordered_map<State*, std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::shared_ptr<AfterEntry>> afters;
  // Ids start at 1, so the id 0 that AfterFunc keeps for an entry it never registered matches no
  // key.
  std::uint64_t nextAfter = 1;
  WakerList waiters;
  Timer deadlineTimer;
};

namespace {

// Built once with no parent and canEnd false: nothing registers with it, and its Done never
// becomes ready.
const std::shared_ptr<Context::State>& BackgroundState() {
  static const auto state = std::make_shared<Context::State>(nullptr, false);
  return state;
}

}  // namespace

Context::Context() : state_(BackgroundState()) {}

Error Context::Err() const { return state_->Err(); }

std::optional<TimePoint> Context::Deadline() const { return state_->deadline; }

Context::DoneSource Context::Done() const { return DoneSource(state_); }

Error Context::WaitDone() const {
  Wait(Done());
  return Err();
}

bool Context::DoneSource::Arm(const std::shared_ptr<Waker>& waker) {
  // Arm returns true when the context has already ended, so Wait need not block; the background
  // returns false without locking or adding the waker.
  if (!state_->canEnd) return false;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->err) return true;
  state_->waiters.Add(waker.get());
  return false;
}

void Context::DoneSource::Disarm(const std::shared_ptr<Waker>& waker) {
  if (!state_->canEnd) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->waiters.Remove(waker.get());
}

std::pair<Context, CancelFunc> WithDeadlineAt(const Context& parent, Clock& clock,
                                              std::optional<TimePoint> deadline) {
  const std::shared_ptr<Context::State>& up = parent.state_;
  auto state = std::make_shared<Context::State>(up, true);
  // The child starts with the parent's deadline and takes the requested one only if it is earlier:
  // a parent at 5s with 1h requested keeps 5s, while 2s requested takes 2s.
  state->deadline = up->deadline;
  if (deadline && (!state->deadline || *deadline < *state->deadline)) {
    state->deadline = deadline;
  } else {
    deadline.reset();  // the parent's deadline comes first and ends us anyway
  }

  Error parentErr;
  // Reading the parent's error and registering the child under one lock means a concurrent End of
  // the parent either finds the child in its list or the child sees the error here.
  if (up->canEnd) {
    std::lock_guard<std::mutex> lock(up->mu);
    parentErr = up->err;
    if (!parentErr) up->children[state.get()] = state;
  }
  if (parentErr) {
    state->End(parentErr);
  } else if (deadline) {
    // A deadline at or before now ends the context at once with ErrDeadlineExceeded and arms no
    // timer.
    Duration left = *deadline - clock.Now();
    if (left <= Duration::zero()) {
      state->End(ErrDeadlineExceeded());
    } else {
      // The callback holds the state only weakly, so a pending timer does not keep a dropped
      // context alive.
      std::weak_ptr<Context::State> weak = state;
      Timer timer = clock.AfterFunc(left, [weak] {
        if (auto s = weak.lock()) s->End(ErrDeadlineExceeded());
      });
      std::lock_guard<std::mutex> lock(state->mu);
      // If the context ended between arming and this lock, the timer is not stored and is dropped
      // with the local, which stops it.
      if (!state->err) state->deadlineTimer = std::move(timer);
    }
  }
  // The cancel function holds the state strongly, so calling it still works after every Context
  // handle is gone.
  CancelFunc cancel = [state] { state->End(ErrCanceled()); };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadlineAt(parent, SystemClock(), std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock,
                                            TimePoint deadline) {
  return WithDeadlineAt(parent, clock, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration timeout) {
  return WithDeadlineAt(parent, clock, clock.Now() + timeout);
}

Error SleepContext(const Context& ctx, Clock& clock, Duration d) {
  // Index 0 is Done, so the sleep was cut short and ctx's error is returned; index 1 means the
  // full duration passed.
  if (Wait(ctx.Done(), After(clock, d)) == 0) return ctx.Err();
  return Error();
}

StopFunc AfterFunc(const Context& ctx, std::function<void()> fn) {
  auto entry = std::make_shared<AfterEntry>();
  entry->fn = std::move(fn);
  const std::shared_ptr<Context::State>& state = ctx.state_;
  // On the background the entry is never registered, so the stop function only claims it and
  // returns true the first time.
  if (!state->canEnd) {
    return [entry] { return !entry->claimed.exchange(true); };
  }
  std::uint64_t id = 0;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    ended = static_cast<bool>(state->err);
    if (!ended) {
      id = state->nextAfter++;
      state->afters[id] = entry;
    }
  }
  // An already ended context launches the entry at once; its id stays 0, so the stop function's
  // erase removes nothing.
  if (ended) Launch(entry);
  std::weak_ptr<Context::State> weak = state;
  // The stop function holds the state weakly so that keeping it does not pin the context; it
  // erases the entry, then claims it, and only a successful claim returns true.
  return [weak, entry, id] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->afters.erase(id);
    }
    return !entry->claimed.exchange(true);
  };
}

}  // namespace kiv::base
