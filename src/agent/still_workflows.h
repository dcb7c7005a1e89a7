#ifndef KIV_AGENT_STILL_WORKFLOWS_H_
#define KIV_AGENT_STILL_WORKFLOWS_H_

// A still session's workflows: up to 32 steps an AI viewer hands over at
// once, run in order and each answered by an AIWorkflowEvent "step". The
// first step that does not succeed, or Esc at the Mac, ends the workflow.
// After a picture step that is not the last, the viewer confirms with
// "shot-saved" that it stored the picture; later steps may then name it with
// Frame 0, and their coordinates are pixels of that picture.

#include <stdint.h>

#include <functional>
#include <optional>
#include <vector>

#include "agent/still_actions.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/signal.h"
#include "proto/ai.h"
#include "transport/session.h"

namespace kiv::agent {

// The viewer's text when no picture was confirmed in time.
inline constexpr char kShotNotConfirmed[] = "No saved picture was confirmed by the viewer.";

// How long a workflow waits for "shot-saved", and how often it checks the
// screen meanwhile.
inline constexpr base::Duration kShotSavedWait = std::chrono::seconds(5);
inline constexpr base::Duration kShotSavedCheckEvery = std::chrono::milliseconds(50);

// The step numbers of "shot-saved" messages, from the session's reader to a
// running workflow: one slot.
using stillShotSaved = base::Queue<uint8_t>;

// Runs steps on desktop and sends each step's event on the session's control
// channel; done clears the session's busy flag just before the last event
// goes out. Only a failed send is an error (and ends the session); a step
// that fails is answered and ends the workflow.
base::Error runStillBatch(stillBatchDesktop& desktop, transport::Session& session,
                          stillShotSaved& shotSaved, const std::vector<proto::AIRequest>& steps,
                          const std::function<void()>& done,
                          base::Clock& clock = base::SystemClock());

// One step. confirmed is set once a picture of the workflow was confirmed;
// a step without an answer of its own (wait and input) gives no result.
base::Result<std::optional<proto::AIResult>> stillBatchStep(stillBatchDesktop& desktop,
                                                            bool confirmed, base::Event& esc,
                                                            const stillCheck& check,
                                                            const proto::AIRequest& step);

// Waits up to 5 s for the viewer's "shot-saved" of step: the check's outcome
// when it comes, "The screen changed. Take a new shot." for another step's.
base::Error waitForBatchShot(const base::Context& ctx, stillShotSaved& shotSaved, uint8_t step,
                             base::Event& esc, const stillCheck& check, base::Clock& clock);

// The display pixel whose middle a picture pixel covers, on one axis.
int32_t pictureToDisplay(uint32_t at, uint32_t pictureSide, uint32_t nativeSide);

}  // namespace kiv::agent

#endif  // KIV_AGENT_STILL_WORKFLOWS_H_
