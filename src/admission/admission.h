#ifndef KIV_ADMISSION_ADMISSION_H_
#define KIV_ADMISSION_ADMISSION_H_

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"

namespace kiv::admission {

// "connection refused": the one refusal of a consent wait, compared by
// identity. The session server answers it with Status 2 "Connection refused.".
const base::Error& ErrRefused();

// The consent wait: blocks until a flag arrives on decision, deadline passes
// on clock, or ctx ends, and turns the outcome into none (let in),
// ErrRefused() or ctx's error. An answer taken at or after the deadline
// counts as no answer, so allowByDefault decides it; an ended ctx always wins,
// also over an answer waiting in decision. Any thread.
base::Error WaitPolicy(const base::Context& ctx, base::Queue<bool>& decision,
                       base::TimePoint deadline, bool allowByDefault,
                       base::Clock& clock = base::SystemClock());

}  // namespace kiv::admission

#endif  // KIV_ADMISSION_ADMISSION_H_
