/*
 * Runs a batch of still-session steps in order and answers each with a "step" event on the control
 * channel. runStillBatch arms an Esc watch and builds a check that fails on Esc or once the
 * desktop's generation differs from the one seen at the start. It hands each step to
 * stillBatchStep, which takes a picture, waits for stillness or maps an input onto the current
 * picture. After a picture step that is not the last, waitForBatchShot blocks until the viewer
 * confirms that step's number, and from then on steps may use Frame 0.
 */
#include "agent/still_workflows.h"

#include <algorithm>
#include <utility>

#include "agent/screens.h"

namespace kiv::agent {

using base::Error;
using base::Result;

namespace {

// The Esc watch of a workflow, or a signal that is never set when none could
// be armed; stops the watch once.
class batchEscape {
 public:
  explicit batchEscape(std::optional<overlay::EscapeWatch> watch) : watch_(std::move(watch)) {}
  batchEscape(const batchEscape&) = delete;
  batchEscape& operator=(const batchEscape&) = delete;
  ~batchEscape() { stop(); }

  // Without a watch this returns never_, which nothing in this class sets, so a wait on it can
  // never wake.
  base::Event& signal() { return watch_ ? *watch_->signal : never_; }

  void stop() {
    // stop resets watch_ after stopping it, so a later call, such as the destructor's, does
    // nothing.
    if (!watch_) return;
    watch_->stop();
    watch_.reset();
  }

 private:
  std::optional<overlay::EscapeWatch> watch_;
  base::Event never_;
};

bool isInput(const std::string& op) {
  // Only these four go through onCurrentPicture; any operation other than these, shot and wait is
  // kInvalidControl.
  return op == "key" || op == "type" || op == "click" || op == "scroll";
}

// The step as an action on the current picture: its frame, and for a click
// or scroll its position in display pixels.
Result<proto::AIRequest> onCurrentPicture(const proto::AIRequest& step,
                                          const proto::AIResult& current, bool confirmed) {
  // A step names the picture either by its exact frame, or by Frame 0 once a picture of this
  // workflow was confirmed; Frame 0 with confirmed false fails even when a picture exists.
  const bool named = step.Frame == current.Frame || (step.Frame == 0 && confirmed);
  // A current frame of 0 means no picture exists to act on.
  if (current.Frame == 0 || !named) return ErrScreenChanged();
  proto::AIRequest action = step;
  action.Frame = current.Frame;
  action.Generation = current.Generation;
  if (step.Operation == "click" || step.Operation == "scroll") {
    // Bounds are in picture pixels, checked before scaling; X equal to Width is already outside.
    if (step.X >= current.Width || step.Y >= current.Height) return Error(kOutsidePicture);
    // For example, X 100 on a 1280-wide picture of a 2560-wide display becomes 200.
    action.X = static_cast<uint16_t>(pictureToDisplay(step.X, current.Width, current.NativeWidth));
    action.Y =
        static_cast<uint16_t>(pictureToDisplay(step.Y, current.Height, current.NativeHeight));
  }
  return action;
}

}  // namespace

int32_t pictureToDisplay(uint32_t at, uint32_t pictureSide, uint32_t nativeSide) {
  if (pictureSide == 0) return 0;
  // Picture pixel at covers display pixels from up to, but not including, to; int64 keeps at times
  // nativeSide from overflowing.
  const int64_t from = int64_t{at} * nativeSide / pictureSide;
  const int64_t to = (int64_t{at} + 1) * nativeSide / pictureSide;
  // The minus one picks the lower middle of an even span: 100 of 1280 on 2560 covers 200 and 201,
  // giving (200+202-1)/2 = 200; 100 of 1280 on 5120 covers 400 to 403, giving 401.
  return static_cast<int32_t>(std::max<int64_t>(0, (from + to - 1) / 2));
}

Result<std::optional<proto::AIResult>> stillBatchStep(stillBatchDesktop& desktop, bool confirmed,
                                                      base::Event& esc, const stillCheck& check,
                                                      const proto::AIRequest& step) {
  const std::string& op = step.Operation;
  if (op == "shot") {
    KIV_ASSIGN_OR_RETURN(proto::AIResult shot, desktop.picture(step, "ok"));
    // The check runs after the picture, so Esc or a generation change during capture replaces the
    // picture with an error.
    KIV_RETURN_IF_ERROR(check());
    return std::optional<proto::AIResult>(std::move(shot));
  }
  if (op == "wait") {
    KIV_RETURN_IF_ERROR(desktop.waitStill(check));
    // An empty answer is turned by runStillBatch into stillResult of no error.
    return std::optional<proto::AIResult>();
  }
  if (!isInput(op)) return Error(kInvalidControl);
  KIV_ASSIGN_OR_RETURN(proto::AIRequest action,
                       onCurrentPicture(step, desktop.batchState().second, confirmed));
  KIV_RETURN_IF_ERROR(desktop.controlWithEscape(action, esc));
  return std::optional<proto::AIResult>();
}

Error waitForBatchShot(const base::Context& ctx, stillShotSaved& shotSaved, uint8_t step,
                       base::Event& esc, const stillCheck& check, base::Clock& clock) {
  base::Until timeout = base::After(clock, kShotSavedWait);
  base::Ticker ticker(clock, kShotSavedCheckEvery);
  for (;;) {
    std::optional<uint8_t> saved;
    // Wait returns the index of the first ready source: context end, Esc, a shot-saved message,
    // the 50 ms ticker, then the 5 s timeout.
    switch (base::Wait(ctx.Done(), esc, shotSaved.Receive(&saved), ticker, timeout)) {
      case 0:
        return ErrConnectionEnded();
      case 1:
        return ErrPersonPressedEsc();
      case 2:
        // A receive that leaves saved empty is taken as the connection having ended.
        if (!saved) return ErrConnectionEnded();
        // A matching number still runs the check, so a screen change since the picture fails the
        // wait.
        return *saved == step ? check() : ErrScreenChanged();
      case 3:
        // Each tick rechecks the screen, so a change or Esc ends the wait before the timeout.
        KIV_RETURN_IF_ERROR(check());
        break;
      default:
        return Error(kShotNotConfirmed);
    }
  }
}

Error runStillBatch(stillBatchDesktop& desktop, transport::Session& session,
                    stillShotSaved& shotSaved, const std::vector<proto::AIRequest>& steps,
                    const std::function<void()>& done, base::Clock& clock) {
  // A confirmation meant for an earlier workflow says nothing about this one.
  static_cast<void>(shotSaved.TryPop());
  Result<overlay::EscapeWatch> armed = desktop.watchControl();
  // A failed watch does not stop the workflow here; esc becomes the never-set signal and the error
  // is held for the first step.
  batchEscape escape(armed.ok() ? std::optional(*std::move(armed)) : std::nullopt);
  base::Event& esc = escape.signal();
  Error pending;
  // View-only wins over a failed watch, which wins over a refresh error; whichever is held answers
  // step 1 instead of running it.
  if (desktop.viewOnly()) {
    pending = Error(kControlUnavailable);
  } else if (!armed.ok()) {
    pending = armed.error();
  } else {
    pending = desktop.refresh();
  }
  // Read after the refresh, so every later check compares against the state the workflow began
  // with.
  const uint64_t generation = desktop.batchState().first;
  const stillCheck check = [&desktop, &esc, generation]() -> Error {
    if (esc.IsSet()) return ErrPersonPressedEsc();
    KIV_RETURN_IF_ERROR(desktop.refresh());
    if (desktop.batchState().first != generation) return ErrScreenChanged();
    return Error();
  };
  // The busy flag must not stay set for a workflow that answers nothing.
  if (steps.empty()) done();
  bool confirmed = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    const proto::AIRequest& step = steps[i];
    const uint8_t number = static_cast<uint8_t>(i + 1);
    const bool last = i + 1 == steps.size();
    // exchange clears pending, so a held error answers only one step.
    Error err = std::exchange(pending, Error());
    // Every step first reruns the check, so Esc or a screen change between steps ends the workflow
    // before that step acts.
    if (!err) err = check();
    std::optional<proto::AIResult> answer;
    if (!err) {
      Result<std::optional<proto::AIResult>> ran =
          stillBatchStep(desktop, confirmed, esc, check, step);
      if (ran.ok()) {
        answer = *std::move(ran);
      } else {
        err = ran.error();
      }
    }
    proto::AIResult result = err || !answer ? stillResult(err) : *std::move(answer);
    // An Esc status always carries the Esc text.
    if (result.Status == "esc") result.Error = ErrPersonPressedEsc().Text();
    const bool ends = result.Status != "ok";
    // done runs before the send, so the busy flag is clear by the time the viewer sees the final
    // event.
    if (ends || last) done();
    proto::AIWorkflowEvent event;
    event.Kind = "step";
    event.Step = number;
    event.Result = std::move(result);
    // Only a failed send is returned as an error.
    if (Error sent = session.Control->Send(event)) return sent;
    if (ends) break;
    if (step.Operation == "shot" && !last) {
      // The wait's outcome answers the next step in place of running it when it fails.
      pending = waitForBatchShot(session.Context, shotSaved, number, esc, check, clock);
      // Once any confirmation succeeds, confirmed stays true for the rest of the workflow.
      confirmed = confirmed || !pending;
    }
  }
  return Error();
}

}  // namespace kiv::agent
