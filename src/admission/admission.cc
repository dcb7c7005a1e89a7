/*
 * Turns the outcome of a consent wait into an admission result, with the refusal kept as a single
 * sentinel so that callers can compare errors against it by identity.
 */
#include "admission/admission.h"

#include <optional>

namespace kiv::admission {

const base::Error& ErrRefused() {
  // The sentinel is allocated once and never freed, so the returned reference stays valid through
  // static destruction.
  static const base::Error& refused = *new base::Error(base::Error::Sentinel("connection refused"));
  return refused;
}

base::Error WaitPolicy(const base::Context& ctx, base::Queue<bool>& decision,
                       base::TimePoint deadline, bool allowByDefault, base::Clock& clock) {
  std::optional<bool> answer;
  const std::size_t which =
      base::Wait(ctx.Done(), decision.Receive(&answer), base::Until(clock, deadline));
  if (base::Error err = ctx.Err()) return err;
  bool allow = allowByDefault;
  if (which == 1 && answer && clock.Now() < deadline) allow = *answer;
  return allow ? base::Error() : ErrRefused();
}

}  // namespace kiv::admission
