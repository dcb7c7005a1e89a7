#ifndef KIV_AGENT_CONTROL_READER_H_
#define KIV_AGENT_CONTROL_READER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/screens.h"
#include "agent/serve.h"
#include "agent/assist.h"
#include "agent/recording_mark.h"
#include "agent/session_services.h"
#include "agent/telemetry.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "clipboard/watcher.h"
#include "input/engine.h"
#include "proto/input.h"
#include "proto/message.h"
#include "proto/video.h"
#include "transport/ack_gate.h"
#include "transport/session.h"

namespace kiv::agent {

// The notice of a view-only session whose input was refused.
inline constexpr std::string_view kViewOnlyText =
    "View only: the person at this computer has not allowed control.";

// How long the control channel may stay silent before the session ends.
inline constexpr std::chrono::seconds kControlReadTimeout(5);

// Handles one input message; here the session's input Engine.
using inputHandler = std::function<base::Error(const proto::Message&)>;

// The Accessibility gate as the input front uses it: Admit runs an injection
// while the permission cannot change, Refresh answers whether Accessibility
// is granted (force: a fresh check).
struct permissionGate {
  std::function<base::Error(const std::function<base::Error()>&)> Admit;
  std::function<bool(bool force)> Refresh;
};

// The input front of one screen session: admits each input message through
// the Accessibility gate and tells the viewer when remote input is blocked
// and when it works again. Used by the session's control reader only.
class sessionInput {
 public:
  sessionInput(inputHandler engine, permissionGate permission,
               std::function<void(const std::string&)> logf, std::string accessibility);

  // The forced Accessibility check at the session's start: the blocked
  // notice to send when Accessibility is missing.
  std::optional<proto::InputStatus> start();

  // The blocked notice for err, or none when the viewer was told this reason
  // already.
  std::optional<proto::InputStatus> block(const base::Error& err);

  // Handles an input message: the notice to send, and whether msg was an
  // input message at all.
  std::pair<std::optional<proto::InputStatus>, bool> handle(const proto::Message& msg);

  // The reason input is blocked, empty while it works.
  const std::string& blocked() const { return blocked_; }

 private:
  inputHandler engine_;
  permissionGate permission_;
  std::function<void(const std::string&)> logf_;
  std::string blocked_;
  std::string accessibility_;
};

// What a screen session hands its control reader. Everything referred to
// outlives the reader.
struct controlLink {
  base::CancelFunc cancel;
  std::shared_ptr<input::Engine> engine;
  const networkConfig* config = nullptr;
  std::shared_ptr<transport::Session> session;
  base::Queue<base::Error>* result = nullptr;
  inputTiming* timing = nullptr;
  clipboard::Session* clipboard = nullptr;
  assistSession* assist = nullptr;
  base::Queue<proto::VideoMode>* modes = nullptr;
  base::Queue<proto::SelectScreen>* picks = nullptr;
  std::atomic<uint64_t>* generation = nullptr;
  transport::AckGate* gate = nullptr;
  sessionSync* sync = nullptr;
  recordingMark* mark = nullptr;
  macScreens* screens = nullptr;
  base::Clock* clock = &base::SystemClock();
};

// The control reader of one screen session: reads the control channel with a
// deadline of kControlReadTimeout per message and dispatches every message
// until one ends it. Its final error goes into the result slot; then the
// engine is closed and the session context is cancelled. Runs on a task of
// its own; the only reader of the control channel.
void controlReader(const controlLink& link);

}  // namespace kiv::agent

#endif  // KIV_AGENT_CONTROL_READER_H_
