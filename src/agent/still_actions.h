#ifndef KIV_AGENT_STILL_ACTIONS_H_
#define KIV_AGENT_STILL_ACTIONS_H_

// What an AI viewer's single requests do on a still session's desktop: a
// picture, a pointer or question on the overlay, or input injected into the
// chosen screen, each answered by one AIResult. Also the two waits actions
// and workflows share: for the person's answer and for a still screen.

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "agent/still_pictures.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/signal.h"
#include "input/engine.h"
#include "input/mac_backend.h"
#include "input/permission.h"
#include "overlay/service.h"
#include "proto/ai.h"
#include "proto/message.h"

namespace kiv::agent {

// The person at the Mac pressed Esc: "The person pressed Esc.", compared by
// identity.
const base::Error& ErrPersonPressedEsc();

// The texts an AI viewer gets.
inline constexpr char kOutsidePicture[] = "Coordinates are outside the picture.";
inline constexpr char kControlUnavailable[] = "Control is unavailable.";
inline constexpr char kInvalidControl[] = "Invalid control operation.";
inline constexpr char kAskFollowUpFailed[] = "Follow-up shot failed. Take a new shot.";
inline constexpr char kActionFollowUpFailed[] = "Action ran. Follow-up shot failed.";
inline constexpr char kAccessibilityMissing[] = "input: Accessibility permission missing on the Mac";

// One answer of the person at the Mac to the question with that id.
struct stillAnswer {
  uint32_t id = 0;
  overlay::Verdict verdict = 0;
};

// The answers waiting for a still session's ask; an answer that finds the
// queue full is dropped.
inline constexpr size_t kStillAnswers = 8;
using stillAnswers = base::Queue<stillAnswer>;

// How long an ask waits for its answer, and how often it checks the picture
// meanwhile.
inline constexpr base::Duration kAskTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kAskCheckEvery = std::chrono::milliseconds(100);

// waitStill: the screen is still once unchanged this long; it gives up after
// the limit; it looks at the screen this often.
inline constexpr base::Duration kStillFor = std::chrono::milliseconds(400);
inline constexpr base::Duration kStillLimit = std::chrono::seconds(5);
inline constexpr base::Duration kStillLookEvery = std::chrono::milliseconds(50);

// A test between the steps of an operation: no error while it may go on.
using stillCheck = std::function<base::Error()>;
// Injects one input message.
using stillSend = std::function<base::Error(const proto::Message&)>;
// The latest picture of the current screen, without waiting for a frame.
using stillSample = std::function<base::Result<const capture::RGBAImage*>()>;

// What stillAction needs of the desktop.
class stillActionDesktop {
 public:
  virtual ~stillActionDesktop() = default;
  // Shows the pointer of a "point" or the question of an "ask" and answers
  // the status: "ok" for a point, "space", "esc" or "timeout" for an ask.
  virtual base::Result<std::string> assist(const proto::AIRequest& request) = 0;
  // Takes the session's pointer off the overlay.
  virtual void clearAssist() = 0;
  // Injects a "key", "type", "click" or "scroll", stopped by Esc.
  virtual base::Error control(const proto::AIRequest& request) = 0;
  virtual base::Result<proto::AIResult> picture(const proto::AIRequest& request,
                                                const std::string& status) = 0;
  virtual base::Error validFrame(const proto::AIRequest& request) = 0;
  virtual bool viewOnly() = 0;
};

// What a workflow needs of the desktop.
class stillBatchDesktop {
 public:
  virtual ~stillBatchDesktop() = default;
  virtual std::pair<uint64_t, proto::AIResult> batchState() = 0;
  // Injects one step while esc is not set; the step names the current frame.
  virtual base::Error controlWithEscape(const proto::AIRequest& request, base::Event& esc) = 0;
  virtual base::Result<proto::AIResult> picture(const proto::AIRequest& request,
                                                const std::string& status) = 0;
  virtual base::Error refresh() = 0;
  virtual bool viewOnly() = 0;
  // Waits until the screen is still (or for at most 5 s), then runs check.
  virtual base::Error waitStill(const stillCheck& check) = 0;
  // Arms the Esc watch once the desktop may take input: ready, with an input
  // controller and the Accessibility permission.
  virtual base::Result<overlay::EscapeWatch> watchControl() = 0;
};

// The result of one request on desktop.
proto::AIResult stillAction(stillActionDesktop& desktop, const proto::AIRequest& request);

// The result for an outcome: "ok" for none, "esc" for Esc, "disconnected"
// for a locked desktop or an ended connection, else "error" with a text.
proto::AIResult stillResult(const base::Error& err);

// The input messages of one operation against the current picture: send
// injects each, check runs after them (settle, which ends in check, when the
// request waits), and reset always runs last, its error joined to the result.
base::Error sendStillInput(const proto::AIRequest& request, const proto::AIResult& current,
                           const stillSend& send, const stillCheck& check,
                           const stillCheck& settle, const std::function<base::Error()>& reset);

// Waits for the person's answer to question: "space", "esc" or "timeout"
// (after 30 s); check runs every 100 ms and its error ends the wait, as the
// end of ctx does with "Connection ended.".
base::Result<std::string> waitStillAnswer(const base::Context& ctx, stillAnswers& answers,
                                          uint32_t question, const stillCheck& check,
                                          base::Clock& clock);

// Waits until sample has shown the same pixels for 400 ms, or 5 s passed,
// then runs check; the first error of check or sample is the result.
base::Error waitStill(const stillCheck& check, const stillSample& sample, base::Clock& clock);

// The input side of a still desktop. Empty members mean none: no controller
// or gate refuses input as without the Accessibility permission.
struct stillInput {
  std::shared_ptr<input::Engine> controller;
  input::Permission* gate = nullptr;
  input::MacBackend* backend = nullptr;
};

// What a still desktop is made of besides its pictures.
struct stillDesktopConfig {
  // The name the overlay shows for the session's pointer (assistName).
  std::string name;
  stillInput input;
  // The refusal text of stillAccess for an operation; empty allows it.
  std::function<std::string(const std::string&)> access;
  std::function<bool()> viewOnly;
  // Times the waits of asks and of a still screen.
  base::Clock* clock = &base::SystemClock();
};

// The still desktop: the pictures of macStill, the session's overlay helper,
// its answers and question counter, and its input. Used by the session's own
// task only; the overlay's answers reach it through the answers queue.
class stillDesktop final : public stillActionDesktop, public stillBatchDesktop {
 public:
  stillDesktop(base::Context ctx, macScreens& screens, uint64_t frameCounter, stillHooks hooks,
               stillDesktopConfig config);
  stillDesktop(const stillDesktop&) = delete;
  stillDesktop& operator=(const stillDesktop&) = delete;
  // Leaves the overlay and closes the capture.
  ~stillDesktop() override;

  base::Result<std::string> assist(const proto::AIRequest& request) override;
  void clearAssist() override;
  base::Error control(const proto::AIRequest& request) override;
  base::Result<proto::AIResult> picture(const proto::AIRequest& request,
                                        const std::string& status) override;
  base::Error validFrame(const proto::AIRequest& request) override;
  bool viewOnly() override;

  std::pair<uint64_t, proto::AIResult> batchState() override;
  base::Error controlWithEscape(const proto::AIRequest& request, base::Event& esc) override;
  base::Error refresh() override;
  base::Error waitStill(const stillCheck& check) override;
  base::Result<overlay::EscapeWatch> watchControl() override;

  macStill& pictures() { return pictures_; }
  // True while the session's pointer is on the overlay.
  bool hasHelper() const { return helper_ != nullptr; }
  uint32_t questions() const { return questions_; }

 private:
  base::Error joinOverlay();
  // The refusal of stillAccess for operation as an error.
  base::Error refusal(const std::string& operation);
  base::Error showStill(const proto::AIRequest& request, uint32_t question);
  base::Error inject(const proto::AIRequest& request, base::Event& esc,
                     const proto::Message& msg);
  void leaveHelper();

  base::Context ctx_;
  macScreens& screens_;
  stillDesktopConfig config_;
  macStill pictures_;
  std::unique_ptr<overlay::Helper> helper_;
  std::shared_ptr<stillAnswers> answers_ = std::make_shared<stillAnswers>(kStillAnswers);
  uint32_t questions_ = 0;
};

}  // namespace kiv::agent

#endif  // KIV_AGENT_STILL_ACTIONS_H_
