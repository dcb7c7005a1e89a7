/*
 * Runs one still session for an AI viewer. stillSessionOn builds a stillRun, whose run() sets up
 * the input controller, desktop, screens and sync, then starts the post-it, serves until the
 * session ends, and tears down in a fixed order. A reader thread parses control-channel messages.
 * It answers refusals, pings, post-it edits, sync opens and presentations itself, and it hands
 * each accepted request or "do" workflow through a one-slot queue to the handler's task. The
 * handler's loop waits on the session's end, that queue and a ticker. The atomic busy flag admits
 * one piece of work at a time, and a second arrival ends the session.
 */
#include "agent/still_session.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "agent/presentation_host.h"
#include "agent/recording_mark.h"
#include "agent/session_services.h"
#include "agent/session_sync.h"
#include "agent/still_actions.h"
#include "agent/still_pictures.h"
#include "agent/still_workflows.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/wait.h"
#include "input/native.h"
#include "proto/ai.h"
#include "proto/postit.h"
#include "proto/presentation.h"
#include "proto/sync.h"
#include "relay/ai_grant.h"

namespace kiv::agent {

namespace {

using namespace std::chrono_literals;

// Period of the handler loop's ticker. Each firing that neither the session's end nor new work
// takes over runs tick().
constexpr base::Duration kTick = 100ms;

// What the reader hands the session's task: one request or one workflow.
using stillWork = std::variant<proto::AIRequest, proto::AIWorkflow>;

// The right an operation needs, and whether a view-only session is refused
// it; none for an unknown operation.
struct stillRight {
  // The relay::AIGrant bit that the session's grant must allow.
  uint32_t bit = 0;
  // The right's name as it appears in the refusal text, e.g. "Control".
  const char* name = "";
  // True only for the Control operations, which a view-only session is refused even with the bit
  // granted.
  bool control = false;
};

// The match is exact and case-sensitive, so "Shot" or "" gives nullopt. For example, "point" maps
// to Assist with control false, and "shot-saved" maps to Control with control true.
std::optional<stillRight> rightOf(std::string_view operation) {
  if (operation == "shot") return stillRight{relay::AIGrant::Picture, "Picture", false};
  if (operation == "ask" || operation == "point" || operation == "clear") {
    return stillRight{relay::AIGrant::Assist, "Assist", false};
  }
  if (operation == "key" || operation == "type" || operation == "click" || operation == "scroll" ||
      operation == "do" || operation == "shot-saved") {
    return stillRight{relay::AIGrant::Control, "Control", true};
  }
  return std::nullopt;
}

}  // namespace

// The unknown-name check runs before any right is looked at, so an invalid operation gets the same
// refusal whatever the grant. A session with no AI grant fails on the null check, and the
// short-circuit keeps Allows from being called.
std::string stillAccess(const transport::Session& session, std::string_view operation) {
  const std::optional<stillRight> right = rightOf(operation);
  if (!right) return kInvalidAIOperation;
  // Example: a grant with all three rights on a view-only session asking "type" gives control true
  // and ViewOnly true, so allowed is false and the refusal names Control.
  const bool allowed = session.AI && session.AI->Allows(right->bit) &&
                       !(right->control && session.ViewOnly());
  if (allowed) return "";
  return fmt::format("This AI account does not have {} access.", right->name);
}

namespace {

// Used by aiWorkflow: a workflow whose Control check passed still ends the session when this is
// false.
bool hasPicture(const transport::Session& session) {
  return session.AI && session.AI->Allows(relay::AIGrant::Picture);
}

// One still session from start to end. The reader's task runs readLoop and
// the handler's task everything else; busy_ is the only state both change.
class stillRun {
 public:
  // control_ is bound to *session->Control here, so the session must already carry its control
  // peer when the run is built.
  stillRun(const std::shared_ptr<transport::Session>& session, const networkConfig& config,
           base::Clock& clock)
      : session_(session), config_(config), clock_(clock), control_(*session->Control) {}
  stillRun(const stillRun&) = delete;
  stillRun& operator=(const stillRun&) = delete;

  // The order matters: desktopConfig reads controller_, so the controller is fetched before the
  // desktop is emplaced. sync_.busy always reports zero. end() runs whether or not start
  // succeeded, which is why it checks what exists.
  void run() {
    controller_ = config_.hub->Controller();
    desktop_.emplace(session_->Context, *config_.screens, stillFrameStart(), stillHooks{},
                     desktopConfig());
    leaveScreens_ = config_.screens->Join();
    sync_.hub = config_.sync;
    sync_.session = session_.get();
    sync_.busy = [] { return base::Duration(0); };
    sync_.relay = true;
    sync_.allowed = [this] { return config_.syncAllowed(*session_); };
    if (start()) serve();
    end();
  }

 private:
  // The access and viewOnly callbacks hold a raw session pointer. This is sound because session_
  // is declared before desktop_ and is therefore destroyed after it.
  stillDesktopConfig desktopConfig() {
    stillDesktopConfig c;
    c.name = assistName(session_->ClaimedName(), session_->ClientHello);
    c.input = stillInput{controller_, config_.permission, config_.backend};
    c.access = [s = session_.get()](const std::string& operation) {
      return stillAccess(*s, operation);
    };
    c.viewOnly = [s = session_.get()] { return s->ViewOnly(); };
    c.clock = &clock_;
    return c;
  }

  // The viewer hears that the session is ready, then the post-it link
  // starts; false when either fails, which ends the session.
  bool start() {
    // Send returns an error that is true on failure. A failed ready status ends the session before
    // the post-it or reader exist.
    if (control_.Send(proto::Status{0, kStillReady})) return false;
    base::Result<std::unique_ptr<sessionPostit>> link = startPostit(config_.postit, *session_);
    if (!link.ok()) return false;
    postit_ = std::move(*link);
    return true;
  }

  // The reader starts before the ticker. It is joined in end(), not here, because the reader only
  // stops once the session is closed.
  void serve() {
    reader_ = std::thread([this] { readerTask(); });
    base::Ticker ticker(clock_, kTick);
    while (turn(ticker)) {
    }
    ticker.Stop();
  }

  // One wait of the main loop; false when the session ends.
  bool turn(base::Ticker& ticker) {
    std::optional<stillWork> work;
    // Index 0 is the session's end, 1 is the work queue and any other index is the ticker. A
    // receive that yields no work, or a send error from perform, ends the loop.
    switch (base::Wait(session_->Context.Done(), work_.Receive(&work), ticker)) {
      case 0:
        return false;
      case 1:
        return work && !perform(*work);
      default:
        tick();
        return true;
    }
  }

  // The maintenance tick: notices screen changes while something depends on
  // the picture, and takes a pointer off a locked screen.
  void tick() {
    // Nothing to refresh without a helper when there is no stream or the picture is already
    // invalid. The refresh's own result is ignored.
    macStill& pictures = desktop_->pictures();
    if (!desktop_->hasHelper() && (!pictures.hasStream() || pictures.invalid())) return;
    (void)pictures.refresh();
    // With a helper present, a zero from kiv_in_unlocked invalidates the picture. The lock test
    // shows the next "point" is then told the screen changed.
    if (desktop_->hasHelper() && kiv_in_unlocked() == 0) pictures.invalidate();
  }

  // Runs one request or workflow; the error of sending its answer.
  base::Error perform(const stillWork& work) {
    // busy_ is cleared before the result is sent. A viewer that sends its next request as soon as
    // it reads this answer then finds the session idle instead of ending it. A workflow clears
    // busy_ through the callback it is given.
    if (const auto* request = std::get_if<proto::AIRequest>(&work)) {
      proto::AIResult result = stillAction(*desktop_, *request);
      busy_.store(false);
      return control_.Send(result);
    }
    return runStillBatch(*desktop_, *session_, shotSaved_, std::get<proto::AIWorkflow>(work).Steps,
                         [this] { busy_.store(false); }, clock_);
  }

  // readLoop's error is dropped because any return means the session is over. The mark is cleared
  // here since only the reader touches mark_. Closing the session is how a read error or protocol
  // violation also ends the handler's loop.
  void readerTask() {
    (void)readLoop();
    if (mark_) mark_->set(false);
    session_->Close();
  }

  base::Error readLoop() {
    // An empty deadline, so a silent viewer is not dropped by a read time-out.
    KIV_RETURN_IF_ERROR(control_.Conn->SetReadDeadline(net::Deadline{}));
    for (;;) {
      // A read failure, including a frame that fails its wire check, returns here and ends the
      // session.
      KIV_ASSIGN_OR_RETURN(proto::Message msg, control_.Read());
      KIV_RETURN_IF_ERROR(message(msg));
    }
  }

  // Each message is handled on the reader thread. Any error returned ends the reader and with it
  // the session.
  base::Error message(const proto::Message& msg) {
    if (const auto* request = msg.As<proto::AIRequest>()) return aiRequest(*request);
    if (const auto* workflow = msg.As<proto::AIWorkflow>()) return aiWorkflow(*workflow);
    if (const auto* recording = msg.As<proto::Recording>()) {
      setRecording(recording->On);
      return {};
    }
    if (const auto* edit = msg.As<proto::PostitEdit>()) return postit_->edit(*edit);
    if (const auto* ping = msg.As<proto::Ping>()) {
      return control_.Send(proto::Pong{ping->ID, ping->SentAtMicros});
    }
    if (msg.As<proto::SyncOpen>()) return sync_.open();
    if (const auto* presentation = msg.As<proto::AIPresentation>()) {
      return presentTo(agentPlayer(), session_, config_.screens, *presentation);
    }
    const std::string_view type = proto::MsgTypeName(msg.Type());
    base::Logf("[STILL] unexpected {}; session ended", type);
    return base::Error(fmt::format("agent: unexpected still message {}", type));
  }

  // The mark is created on first use with the session's recorder name. config_.recording may be
  // absent and is then skipped.
  void setRecording(bool on) {
    if (!mark_) mark_ = std::make_unique<recordingMark>(recorderName(*session_, ""));
    mark_->set(on);
    if (config_.recording) config_.recording(on);
  }

  // A refusal is answered at once, even while busy; an accepted request
  // while busy breaks the protocol and ends the session.
  base::Error aiRequest(const proto::AIRequest& request) {
    // A refusal never touches busy_, so it is answered even while other work runs.
    if (std::string refusal = stillAccess(*session_, request.Operation); !refusal.empty()) {
      proto::AIResult result;
      result.Status = "error";
      result.Error = std::move(refusal);
      return control_.Send(result);
    }
    return accept(stillWork(request));
  }

  base::Error aiWorkflow(const proto::AIWorkflow& workflow) {
    const std::string& op = workflow.Operation;
    // Learn and record are answered as a failed "end" event on the video channel, not the control
    // channel.
    if (op == "learn" || op == "record") {
      proto::AIWorkflowEvent event;
      event.Kind = "end";
      event.Text = kNoLearnOnMac;
      event.Failed = true;
      return session_->Video->Send(event);
    }
    // Any other workflow operation, e.g. "record-stop", is dropped without an answer.
    if (op != "do" && op != "shot-saved") return {};
    // A refused workflow is reported as the error result of step 1.
    if (std::string refusal = stillAccess(*session_, op); !refusal.empty()) {
      proto::AIWorkflowEvent event;
      event.Kind = "step";
      event.Step = 1;
      event.Result = proto::AIResult{};
      event.Result->Status = "error";
      event.Result->Error = std::move(refusal);
      return control_.Send(event);
    }
    // Reaching this point with the Control right but without Picture ends the session instead of
    // answering.
    if (!hasPicture(*session_)) {
      return base::Error("agent: still workflow without the Picture right");
    }
    if (op == "do") return accept(stillWork(workflow));
    // A shot-saved with nothing running is ignored.
    if (!busy_.load()) return {};
    // shotSaved_ holds one step. A second confirmation before the running batch takes the first is
    // a protocol error.
    if (!shotSaved_.TryPush(uint8_t(workflow.Step))) {
      return base::Error("agent: a second shot-saved before the first was taken");
    }
    return {};
  }

  // The compare-exchange succeeds only when busy_ goes from false to true, so of two arrivals only
  // the first is queued. The other ends the session.
  base::Error accept(stillWork work) {
    bool idle = false;
    if (!busy_.compare_exchange_strong(idle, true)) {
      return base::Error("agent: a still request arrived while one was running");
    }
    if (!work_.TryPush(work)) return base::Error("agent: the still request slot was full");
    return {};
  }

  // The ending, in its order; parts that never started are skipped.
  void end() {
    // Closing the session first makes the reader's blocking read return, so the join below can
    // finish.
    session_->Close();
    if (reader_.joinable()) reader_.join();
    if (postit_) postit_->close();
    sync_.wait();
    desktop_->pictures().closeCapture();
    desktop_->clearAssist();
    if (base::Error err = controller_->Close()) base::Logf("[INPUT] final release: {}", err);
    leaveScreens_();
  }

  const std::shared_ptr<transport::Session> session_;
  const networkConfig& config_;
  base::Clock& clock_;
  transport::Peer& control_;
  std::function<void()> leaveScreens_;
  std::shared_ptr<input::Engine> controller_;
  std::optional<stillDesktop> desktop_;  // the handler's task's alone
  sessionSync sync_;
  std::unique_ptr<sessionPostit> postit_;
  std::unique_ptr<recordingMark> mark_;  // the reader's
  // Set by accept on the reader. It is cleared on the handler's task after a request's result or
  // by a workflow's callback.
  std::atomic<bool> busy_{false};
  // One slot: busy_ admits at most one item at a time.
  base::Queue<stillWork> work_{1};
  // Capacity one, matching the one shot-saved confirmation a running batch can take.
  stillShotSaved shotSaved_{1};
  std::thread reader_;
};

}  // namespace

// The same run on the system clock.
void stillSession(const std::shared_ptr<transport::Session>& session, const networkConfig& config) {
  stillSessionOn(session, config, base::SystemClock());
}

void stillSessionOn(const std::shared_ptr<transport::Session>& session, const networkConfig& config,
                    base::Clock& clock) {
  // The stillRun is a temporary, and run() blocks until the session is over.
  stillRun(session, config, clock).run();
}

}  // namespace kiv::agent
