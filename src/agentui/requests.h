#ifndef KIV_AGENTUI_REQUESTS_H_
#define KIV_AGENTUI_REQUESTS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"
#include "proto/hello.h"

namespace kiv::agentui {

// What the connection-request panel is given for one prompt. A prompt keeps
// its ID (never 0) through every refresh of its countdown.
struct RequestPrompt {
  uint64_t ID = 0;
  std::string Peer;     // the viewer's label
  std::string Address;  // the viewer's remote address
  int Seconds = 0;      // whole seconds left, never below 0
  // The viewer is refused rather than let in when nobody answers: it was not
  // authenticated.
  bool RefuseOnTimeout = false;

  // "Automatically allowing in %d seconds.", or "Automatically refusing in
  // %d seconds." for a viewer that the time-out refuses.
  std::string Countdown() const;

  bool operator==(const RequestPrompt&) const = default;
};

// Everything a Requests is built from. enabled is required; show and hide are
// set together, or neither without a menu bar to ask in.
struct RequestsConfig {
  // True while a viewer must be let in by a prompt (do-not-disturb is on).
  std::function<bool()> enabled;
  // Shows or refreshes the panel for a prompt; called from the prompt's tasks.
  std::function<void(const RequestPrompt&)> show;
  // Hides the panel of that prompt ID, once per prompt.
  std::function<void(uint64_t)> hide;
  // Takes each finished log line.
  std::function<void(std::string_view)> logf = base::Log;
  base::Duration timeout = std::chrono::seconds(30);
  base::Duration tick = std::chrono::seconds(1);
  base::Clock* clock = &base::SystemClock();
};

// The connection-request prompts: decides whether a viewer that passed
// authentication and pairing may start its session, asking the person at the
// Mac one viewer at a time while do-not-disturb is on. Thread-safe; Authorize
// runs on each viewer's connection task, Decide and Release on the menu bar's.
class Requests {
 public:
  explicit Requests(RequestsConfig config);
  Requests(const Requests&) = delete;
  Requests& operator=(const Requests&) = delete;

  // None to let the viewer in, admission::ErrRefused(), or ctx's error once
  // the viewer left. Blocks while the viewer waits for the panel and for an
  // answer. authenticated tells whether the viewer's certificate was vouched
  // for (home group, relay trust, relayed); only such a viewer is let in when
  // nobody answers in time.
  base::Error Authorize(const base::Context& ctx, const proto::Hello& hello,
                        std::string_view address, bool authenticated);

  // The panel's Allow (true) or Disallow (false) for prompt id. Only the first
  // answer to the prompt that is current counts.
  void Decide(uint64_t id, bool allow);

  // Lets the current prompt, whatever its ID, through: do-not-disturb was
  // switched off.
  void Release();

 private:
  struct Pending {
    explicit Pending(uint64_t prompt) : id(prompt) {}
    const uint64_t id;
    base::Queue<bool> decision{1};
    std::string answer;  // the reason of the answer that went in
    bool allow = false;
  };

  // Makes the prompt current, or none when do-not-disturb went off.
  std::shared_ptr<Pending> begin();
  // Shows the prompt with its countdown until it is decided; *reason gets
  // the answer's reason when that answer decided it.
  base::Error ask(const base::Context& ctx, Pending& request, RequestPrompt prompt,
                  std::string* reason);
  void countdown(RequestPrompt prompt, base::TimePoint deadline, base::Event& stop);
  void answer(uint64_t id, bool allow, std::string_view reason);
  void logOutcome(const base::Context& ctx, const std::string& who, const base::Error& result,
                  const std::string& reason);

  template <class... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) {
    config_.logf(fmt::format(format, std::forward<Args>(args)...));
  }

  const RequestsConfig config_;
  base::Clock& clock_;
  // Holds a token while a prompt is being decided.
  base::Queue<bool> turn_{1};

  std::mutex mu_;
  uint64_t serial_ = 0;
  std::shared_ptr<Pending> current_;
};

// Requests without a panel: while do-not-disturb is on every viewer is
// refused. 30 s time-out, 1 s countdown, the process log.
std::unique_ptr<Requests> NewRequests(std::function<bool()> enabled);

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_REQUESTS_H_
