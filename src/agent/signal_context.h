#ifndef KIV_AGENT_SIGNAL_CONTEXT_H_
#define KIV_AGENT_SIGNAL_CONTEXT_H_

#include <thread>

#include "base/context.h"

namespace kiv::agent {

// A context that ends on SIGINT or SIGTERM. While the object lives those
// signals are caught, so a second one is not fatal; destroying it restores
// their default action. One at a time per process; made and destroyed on one
// thread.
class SignalContext {
 public:
  SignalContext();
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::Context& Context() const { return ctx_; }

 private:
  void watch();

  base::Context ctx_;
  base::CancelFunc cancel_;
  int wake_[2] = {-1, -1};  // the handler writes the signal number to wake_[1]
  int stop_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace kiv::agent

#endif  // KIV_AGENT_SIGNAL_CONTEXT_H_
