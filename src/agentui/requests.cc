/*
 * Puts a viewer through the do-not-disturb prompt. Authorize takes the one-slot turn_ so only one
 * prompt is decided at a time, begin makes a new Pending current, and ask runs a countdown thread
 * calling show while admission::WaitPolicy waits on the decision slot or the deadline. Decide and
 * Release reach the current Pending through answer under mu_, and the reason of an answer that
 * decided the outcome ends up in logOutcome's line.
 */
#include "agentui/requests.h"

#include <fmt/format.h>

#include <thread>
#include <utility>

#include "admission/admission.h"
#include "agentui/status.h"
#include "base/gofmt.h"

namespace kiv::agentui {
namespace {

// Whole seconds left, rounded up: 30, 29, ... 1, then 0.
int secondsLeft(base::Duration remaining) {
  // Adding just under a second rounds up: 29.2 s gives 30, exactly 29 s gives 29, and 0.3 s gives
  // 1.
  const int64_t seconds =
      (remaining + std::chrono::nanoseconds(999'999'999)) / std::chrono::seconds(1);
  // A deadline already passed (zero or negative time left) shows 0.
  return seconds < 1 ? 0 : static_cast<int>(seconds);
}

// Gives the turn back however Authorize returns.
class TurnHolder {
 public:
  explicit TurnHolder(base::Queue<bool>& turn) : turn_(turn) {}
  TurnHolder(const TurnHolder&) = delete;
  TurnHolder& operator=(const TurnHolder&) = delete;
  // Frees the slot this Authorize pushed into, letting the next viewer's blocked Push through. It
  // is only built after a successful Push.
  ~TurnHolder() { (void)turn_.TryPop(); }

 private:
  base::Queue<bool>& turn_;
};

}  // namespace

std::string RequestPrompt::Countdown() const {
  return fmt::format("Automatically {} in {} seconds.", RefuseOnTimeout ? "refusing" : "allowing",
                     Seconds);
}

Requests::Requests(RequestsConfig config) : config_(std::move(config)), clock_(*config_.clock) {}

std::unique_ptr<Requests> NewRequests(std::function<bool()> enabled) {
  RequestsConfig config;
  config.enabled = std::move(enabled);
  return std::make_unique<Requests>(std::move(config));
}

base::Error Requests::Authorize(const base::Context& ctx, const proto::Hello& hello,
                                std::string_view address, bool authenticated) {
  // With do-not-disturb off the viewer gets in without a log line. A viewer whose context has
  // already ended still gets that context's error.
  if (!config_.enabled()) return ctx.Err();
  const std::string label = peerLabel(hello);
  const std::string who = fmt::format("{} at {}", base::gofmt::Quote(label), address);

  // No panel to ask in: refused outright, without waiting for a turn.
  if (!config_.show) {
    log("[ADMISSION] Do not disturb is on and there is no menu bar to ask in: refused {}", who);
    return admission::ErrRefused();
  }
  log("[ADMISSION] request from {}", who);

  // Blocks while another prompt holds the slot; an error means the viewer's context ended first.
  if (turn_.Push(ctx, true)) {
    log("[ADMISSION] {} left while waiting for its turn", who);
    return ctx.Err();
  }
  TurnHolder holder(turn_);
  // The context can end just as the turn arrives. It is checked again so no prompt is shown for a
  // viewer already gone, and the holder gives the turn back.
  if (base::Error err = ctx.Err()) {
    log("[ADMISSION] {} left while waiting for its turn", who);
    return err;
  }

  std::shared_ptr<Pending> request = begin();
  if (!request) {
    log("[ADMISSION] allowed {}: Do not disturb is off", who);
    return base::Error();
  }
  // Seconds starts at 0 and countdown fills it in. A viewer that was not authenticated is refused
  // on time-out.
  RequestPrompt prompt{request->id, label, std::string(address), 0, !authenticated};
  std::string reason;
  base::Error result = ask(ctx, *request, std::move(prompt), &reason);
  // hide runs exactly once for every prompt begun, whether it was answered, timed out or the
  // viewer left.
  config_.hide(request->id);
  logOutcome(ctx, who, result, reason);
  return result;
}

base::Error Requests::ask(const base::Context& ctx, Pending& request, RequestPrompt prompt,
                          std::string* reason) {
  // The countdown and the wait share one deadline, so the shown seconds reach 0 as the wait times
  // out.
  const base::TimePoint deadline = clock_.Now() + config_.timeout;
  const bool allowByDefault = !prompt.RefuseOnTimeout;
  base::Event stop;
  std::thread ticking([this, prompt = std::move(prompt), deadline, &stop] {
    countdown(prompt, deadline, stop);
  });
  base::Error result =
      admission::WaitPolicy(ctx, request.decision, deadline, allowByDefault, clock_);
  stop.Set();
  // Joining before returning means show is never called after the hide that follows in Authorize.
  ticking.join();

  std::lock_guard<std::mutex> lock(mu_);
  // Clearing current_ makes any later Decide or Release for this prompt a no-op.
  if (current_.get() == &request) current_.reset();
  // The answer's reason stands only when the wait took that answer and it
  // decided the outcome; an answer too late for the deadline did not.
  const bool allowed = !result;
  if (request.decision.Size() == 0 && !request.answer.empty() && request.allow == allowed) {
    *reason = request.answer;
  }
  return result;
}

void Requests::logOutcome(const base::Context& ctx, const std::string& who,
                          const base::Error& result, const std::string& reason) {
  const std::string waited = base::gofmt::Duration(config_.timeout);
  // A viewer that left is logged as such, whatever the wait returned.
  if (ctx.Err()) {
    log("[ADMISSION] {} left before an answer", who);
  } else if (result && !reason.empty()) {
    log("[ADMISSION] disallowed {} ({})", who, reason);
  } else if (result) {
    log("[ADMISSION] disallowed {}: no answer in {}", who, waited);
  } else if (!reason.empty()) {
    log("[ADMISSION] allowed {} ({})", who, reason);
  } else {
    log("[ADMISSION] allowed {}: no answer in {}", who, waited);
  }
}

std::shared_ptr<Requests::Pending> Requests::begin() {
  std::lock_guard<std::mutex> lock(mu_);
  // Do-not-disturb may have been switched off while this viewer waited.
  if (!config_.enabled()) return nullptr;
  // Pre-increment makes the first ID 1, so IDs are never 0, which answer reserves for "whatever is
  // current".
  current_ = std::make_shared<Pending>(++serial_);
  return current_;
}

void Requests::countdown(RequestPrompt prompt, base::TimePoint deadline, base::Event& stop) {
  base::Ticker ticker(clock_, config_.tick);
  for (;;) {
    prompt.Seconds = secondsLeft(deadline - clock_.Now());
    config_.show(prompt);
    // Shows at once and then after each tick, so the first show carries the full time. The loop
    // ends when Wait returns 0, which ask brings about by setting stop.
    if (base::Wait(stop, ticker) == 0) return;
  }
}

void Requests::Decide(uint64_t id, bool allow) {
  answer(id, allow, allow ? "Allow clicked" : "Disallow clicked");
}

void Requests::Release() { answer(0, true, "Do not disturb switched off"); }

void Requests::answer(uint64_t id, bool allow, std::string_view reason) {
  std::lock_guard<std::mutex> lock(mu_);
  // No prompt current, or a click from an older prompt's panel: ignored.
  if (!current_ || (id != 0 && id != current_->id)) return;
  // Once the wait has taken an answer the slot is empty again; the recorded
  // reason still marks the prompt as answered, so a second click cannot
  // replace the first.
  if (!current_->answer.empty() || !current_->decision.TryPush(allow)) return;
  current_->answer = reason;
  current_->allow = allow;
}

}  // namespace kiv::agentui
