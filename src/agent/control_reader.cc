/*
 * Runs the control channel of one screen session: a reader reads every message under a per-message
 * deadline, refreshes the post-it and routes the message. Routing goes through the view-only gate
 * first, then the admin-rights request, then the input front, and finally dispatch to clipboard,
 * presentation, assistance, video modes, post-it, ping, recording, screen picks, keyframe acks and
 * sync. sessionInput keeps the current blocked reason in blocked_, so each reason is told once and
 * a resumption is reported once, on the next injection that works. When run returns, its error
 * goes to the result queue; then the post-it is closed, the engine is closed and the session is
 * cancelled, in that order.
 */
#include "agent/control_reader.h"

#include <utility>

#include <fmt/format.h>

#include "agent/presentation_host.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "input/errors.h"
#include "net/conn.h"
#include "proto/assist.h"
#include "proto/clipboard.h"
#include "proto/hello.h"
#include "proto/postit.h"
#include "proto/presentation.h"
#include "proto/sync.h"

namespace kiv::agent {

namespace {

// Notice texts sent in InputStatus; kFailedText is the one blocked reason for every engine failure
// other than missing Accessibility.
constexpr std::string_view kControlAllowedText = "Control allowed by the person at this computer.";
constexpr std::string_view kResumedText = "Remote input resumed.";
constexpr std::string_view kFailedText = "Remote input failed on the Mac.";
constexpr std::string_view kSecureAttentionText = "Ctrl+Alt+Del is not available on macOS.";
constexpr std::string_view kAdminRightsText = "Only Drophelp can be started with admin rights.";
// Stands in for the Accessibility reason once the permission is back, so
// that the next injection that works reports the resumption. Equals no
// notice text.
constexpr std::string_view kResumingMarker = "\x01resuming";

// The messages refused in view-only mode; InputReset is left out, so it still reaches the input
// front.
bool viewOnlyGated(const proto::Message& msg) {
  return msg.As<proto::Key>() || msg.As<proto::Text>() || msg.As<proto::Pointer>() ||
         msg.As<proto::Wheel>() || msg.As<proto::LockState>();
}

// The six message types that the input front passes to the engine; SecureAttention is answered
// separately in handle.
bool inputMessage(const proto::Message& msg) {
  return msg.As<proto::InputReset>() || msg.As<proto::Pointer>() || msg.As<proto::Wheel>() ||
         msg.As<proto::LockState>() || msg.As<proto::Text>() || msg.As<proto::Key>();
}

proto::InputStatus notice(bool blocked, std::string_view text) {
  return proto::InputStatus{blocked, std::string(text)};
}

// The reader's own state; lives on the reader's task.
class reader {
 public:
  // The engine lambda holds its own copy of the engine's shared pointer, and the gate lambdas copy
  // the permission handle from the config.
  explicit reader(const controlLink& link)
      : link_(link),
        session_(*link.session),
        control_(*link.session->Control),
        input_(
            [engine = link.engine](const proto::Message& msg) { return engine->Handle(msg); },
            permissionGate{
                [permission = link.config->permission](const std::function<base::Error()>& fn) {
                  return permission->Admit(fn);
                },
                [permission = link.config->permission](bool force) {
                  return permission->Refresh(force);
                }},
            [](const std::string& line) { base::Log(line); }, link.config->accessibilityText()) {}

  // The blocked notice goes out before anything is read, when Accessibility is missing at the
  // start; any error from a send, a read or a handler ends the loop, and a channel that stays
  // silent for kControlReadTimeout ends it through the read deadline.
  base::Error run() {
    if (std::optional<proto::InputStatus> status = input_.start()) {
      KIV_RETURN_IF_ERROR(control_.Send(*status));
    }
    KIV_ASSIGN_OR_RETURN(postit_, startPostit(link_.config->postit, session_));
    for (;;) {
      KIV_RETURN_IF_ERROR(control_.Conn->SetReadDeadline(net::After(kControlReadTimeout)));
      KIV_ASSIGN_OR_RETURN(proto::Message msg, control_.Read());
      // The arrival time is taken right after the read, before the post-it refresh, so input
      // timing does not include that refresh.
      const base::TimePoint arrival = link_.clock->Now();
      KIV_RETURN_IF_ERROR(postit_->refresh());
      KIV_RETURN_IF_ERROR(message(msg, arrival));
    }
  }

  void stopPostit() {
    if (postit_) postit_->close();
  }

 private:
  // The view-only notice is sent once per view-only stretch. For example: the first key in
  // view-only mode sends the blocked notice and is dropped, a second key is dropped silently, and
  // after view-only ends the next key first sends the control-allowed notice and is then handled.
  base::Error message(const proto::Message& msg, base::TimePoint arrival) {
    if (viewOnlyGated(msg)) {
      if (session_.ViewOnly()) {
        if (!viewOnlyNoticed_) {
          KIV_RETURN_IF_ERROR(control_.Send(notice(true, kViewOnlyText)));
          viewOnlyNoticed_ = true;
        }
        link_.timing->dropped(msg);
        return {};
      }
      if (viewOnlyNoticed_) {
        KIV_RETURN_IF_ERROR(control_.Send(notice(false, kControlAllowedText)));
        viewOnlyNoticed_ = false;
      }
    }
    // Admin rights are answered before the input front sees the message.
    if (msg.As<proto::AdminRights>()) return control_.Send(adminRights());
    auto [status, handled] = input_.handle(msg);
    if (handled) {
      link_.timing->handled(msg, arrival);
      return status ? control_.Send(*status) : base::Error();
    }
    return dispatch(msg);
  }

  // Without an admin-rights callback the viewer gets an unblocked notice with the fixed text; in
  // view-only mode it gets the view-only notice; otherwise it gets the callback's text.
  proto::InputStatus adminRights() const {
    const networkConfig& config = *link_.config;
    if (!config.adminRights) return notice(false, kAdminRightsText);
    if (session_.ViewOnly()) return notice(true, kViewOnlyText);
    return notice(false, config.adminRights());
  }

  // A message of a type not listed here ends the session with an error, and so does a clipboard
  // chunk that arrives before the clipboard was enabled.
  base::Error dispatch(const proto::Message& msg) {
    if (const auto* state = msg.As<proto::ClipboardState>()) return clipboardState(*state);
    if (const auto* chunk = msg.As<proto::ClipboardChunk>()) {
      if (!clipboardEnabled_) return base::Error("clipboard text received while disabled");
      return link_.clipboard->ReceivePiece(*chunk);
    }
    if (const auto* presentation = msg.As<proto::AIPresentation>()) {
      return presentTo(agentPlayer(), link_.session, link_.screens, *presentation);
    }
    if (const auto* point = msg.As<proto::Point>()) {
      link_.assist->point(*point);
      return {};
    }
    if (const auto* bubble = msg.As<proto::Bubble>()) {
      link_.assist->bubble(*bubble);
      return {};
    }
    if (const auto* click = msg.As<proto::HeldClick>()) {
      link_.assist->heldClick(*click);
      return {};
    }
    if (const auto* ink = msg.As<proto::Ink>()) {
      link_.assist->ink(*ink);
      return {};
    }
    if (const auto* mode = msg.As<proto::VideoMode>()) return videoMode(*mode);
    if (const auto* edit = msg.As<proto::PostitEdit>()) return postit_->edit(*edit);
    if (const auto* ping = msg.As<proto::Ping>()) {
      return control_.Send(proto::Pong{ping->ID, ping->SentAtMicros});
    }
    if (const auto* recording = msg.As<proto::Recording>()) {
      link_.mark->set(recording->On);
      if (link_.config->recording) link_.config->recording(recording->On);
      return {};
    }
    if (const auto* pick = msg.As<proto::SelectScreen>()) {
      // A viewer that floods picks loses the excess; only the last one counts.
      (void)link_.picks->TryPush(proto::SelectScreen(*pick));
      return {};
    }
    // Acks for another generation or for a stream other than 0 are dropped without ending the
    // session.
    if (const auto* ack = msg.As<proto::KeyframeReq>()) {
      if (ack->Generation != link_.generation->load(std::memory_order_acquire) ||
          ack->Stream != 0) {
        return {};
      }
      return link_.gate->Acknowledge(ack->AckSeq, ack->ForceKeyframe);
    }
    if (msg.As<proto::SyncOpen>()) return link_.sync->open();
    return base::Error(
        fmt::format("unexpected control message {}", proto::MsgTypeName(msg.Type())));
  }

  // Only one clipboard request is allowed per session. The reply is sent before the clipboard is
  // enabled, so a failed send leaves it disabled; notes then copy their values through the
  // clipboard's confirmed path.
  base::Error clipboardState(const proto::ClipboardState& state) {
    if (clipboardRequested_) return base::Error("duplicate clipboard request");
    clipboardRequested_ = true;
    const bool enabled = state.Enabled && link_.clipboard != nullptr &&
                         link_.config->settings != nullptr &&
                         link_.config->settings->Snapshot().TextClipboard && !session_.ViewOnly();
    KIV_RETURN_IF_ERROR(control_.Send(proto::ClipboardState{enabled}));
    clipboardEnabled_ = enabled;
    if (enabled) {
      link_.clipboard->Enable(true);
      clipboard::Session* clip = link_.clipboard;
      link_.assist->setCopy([clip](std::string_view text, std::function<void(bool)> done) {
        clip->ReceiveConfirmed(text, std::move(done));
      });
    }
    return {};
  }

  // Request IDs must strictly increase: with lastMode_ at 0 the first ID must be at least 1, and
  // repeating an ID ends the session. lastMode_ moves only after the push succeeds, and a full
  // queue also ends the session.
  base::Error videoMode(const proto::VideoMode& mode) {
    if (mode.RequestID <= lastMode_) return base::Error("non-increasing mode request");
    proto::VideoMode queued = mode;
    if (!link_.modes->TryPush(queued)) return base::Error("too many pending mode requests");
    lastMode_ = mode.RequestID;
    return {};
  }

  const controlLink& link_;
  transport::Session& session_;
  transport::Peer& control_;
  sessionInput input_;
  std::unique_ptr<sessionPostit> postit_;
  // True while the viewer has last been told that the session is view-only.
  bool viewOnlyNoticed_ = false;
  bool clipboardRequested_ = false;
  bool clipboardEnabled_ = false;
  uint64_t lastMode_ = 0;
};

}  // namespace

sessionInput::sessionInput(inputHandler engine, permissionGate permission,
                           std::function<void(const std::string&)> logf,
                           std::string accessibility)
    : engine_(std::move(engine)),
      permission_(std::move(permission)),
      logf_(std::move(logf)),
      accessibility_(std::move(accessibility)) {}

// The forced refresh asks the gate for a fresh check; when it is missing, a repeated start returns
// no notice, because block sees the same reason.
std::optional<proto::InputStatus> sessionInput::start() {
  if (permission_.Refresh(true)) return std::nullopt;
  return block(input::ErrAccessibilityMissing());
}

// Every failure other than missing Accessibility maps to the same text, so after a first "posting
// failed" any later failure of that kind is neither logged nor told until the reason changes or
// input resumes.
std::optional<proto::InputStatus> sessionInput::block(const base::Error& err) {
  const bool accessibility = err.Is(input::ErrAccessibilityMissing());
  const std::string reason = accessibility ? accessibility_ : std::string(kFailedText);
  if (reason == blocked_) return std::nullopt;
  if (accessibility) {
    logf_("[INPUT] Accessibility not granted: remote input is blocked, video continues");
  } else {
    logf_("[INPUT] " + err.Text());
  }
  blocked_ = reason;
  return notice(true, reason);
}

// SecureAttention is answered without touching the gate or the engine. A message that is not input
// is reported as unhandled so that dispatch can take it.
std::pair<std::optional<proto::InputStatus>, bool> sessionInput::handle(
    const proto::Message& msg) {
  if (msg.As<proto::SecureAttention>()) return {notice(false, kSecureAttentionText), true};
  if (!inputMessage(msg)) return {std::nullopt, false};
  // Once an unforced refresh finds Accessibility granted again, the marker replaces the reason; it
  // is neither empty nor the Accessibility text, so the next working injection reports the
  // resumption.
  if (blocked_ == accessibility_ && permission_.Refresh(false)) blocked_ = kResumingMarker;
  // Read before the injection, so a success while the gate still denies Accessibility reports
  // nothing.
  const bool accessibilityBlocked = blocked_ == accessibility_;
  base::Error err = permission_.Admit([&] { return engine_(msg); });
  if (!err) {
    // InputReset and LockState succeed without clearing the reason; only another input message
    // that works reports the resumption.
    const bool keepsState = msg.As<proto::InputReset>() || msg.As<proto::LockState>();
    if (!keepsState && !accessibilityBlocked && !blocked_.empty()) {
      logf_("[INPUT] " + std::string(kResumedText));
      blocked_.clear();
      return {notice(false, kResumedText), true};
    }
    return {std::nullopt, true};
  }
  // A capture that is not ready counts as handled, with no notice and no change to blocked_.
  if (err.Text().find("capture is not ready") != std::string::npos) return {std::nullopt, true};
  return {block(err), true};
}

void controlReader(const controlLink& link) {
  reader r(link);
  base::Error err = r.run();
  (void)link.result->TryPush(err);
  r.stopPostit();
  if (base::Error release = link.engine->Close()) {
    base::Logf("[INPUT] final release: {}", release);
  }
  link.cancel();
}

}  // namespace kiv::agent
