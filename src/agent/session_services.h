#ifndef KIV_AGENT_SESSION_SERVICES_H_
#define KIV_AGENT_SESSION_SERVICES_H_

// The services a screen session calls: the post-it channel and the overlay's
// screen. Assistance lives in assist.h, presentations in presentation_host.h,
// the recording mark in recording_mark.h and Sync's controller in
// session_sync.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/screens.h"
#include "agent/session_sync.h"
#include "postit/book.h"
#include "base/clock.h"
#include "base/signal.h"
#include "base/error.h"
#include "base/result.h"
#include "proto/assist.h"
#include "proto/message.h"
#include "proto/postit.h"
#include "transport/session.h"

namespace kiv::agent {

// A rectangle in global pixels from its minimum (top left) to its maximum
// point, maximum excluded.
struct rect {
  int32_t MinX = 0;
  int32_t MinY = 0;
  int32_t MaxX = 0;
  int32_t MaxY = 0;

  bool empty() const { return MinX >= MaxX || MinY >= MaxY; }
  bool operator==(const rect&) const = default;
};

// One session's link to the shared post-it: the viewer gets the note's
// whole state when the link starts and again after every change, and its
// edits are applied with its rights and answered. Without a book no state
// goes out and every edit is refused. The session's control reader calls
// refresh and edit; the watching task and any task changing the book reach
// it too. States of one session go out one at a time.
class sessionPostit {
 public:
  sessionPostit(std::shared_ptr<postit::Book> book, transport::Session& session);
  sessionPostit(const sessionPostit&) = delete;
  sessionPostit& operator=(const sessionPostit&) = delete;
  // Runs close.
  ~sessionPostit();

  // Sends a fresh state when the viewer's right to write changed since the
  // last state; the send's error.
  base::Error refresh();

  // Applies a viewer's edit and answers it with the note after it; the
  // send's error.
  base::Error edit(const proto::PostitEdit& edit);

  // Writes one state of the note, carrying answer's reply, error and stale
  // when there is an answer; the write's error.
  base::Error send(const std::optional<proto::PostitState>& answer);

  // Stops watching the book and waits for the watching task. Idempotent.
  void close();

 private:
  friend base::Result<std::unique_ptr<sessionPostit>> startPostit(
      std::shared_ptr<postit::Book> book, transport::Session& session);

  // send with mu_ held.
  base::Error sendLocked(const std::optional<proto::PostitState>& answer);
  // Sends a state after each change until the session or the link ends.
  void watch();

  const std::shared_ptr<postit::Book> book_;
  transport::Session& session_;
  std::mutex mu_;
  bool writable_ = false;  // under mu_
  // Shared with the book's watcher, which may still run once removed.
  const std::shared_ptr<base::Signal> changed_;
  base::Event closed_;
  std::function<void()> stop_;
  std::thread watching_;
};

// Links session to book (none: no state, every edit refused). With a book
// the watching task starts and the first state goes out; a failed send is
// the error.
base::Result<std::unique_ptr<sessionPostit>> startPostit(std::shared_ptr<postit::Book> book,
                                                         transport::Session& session);

// The refusal of the viewer's post-it edits: an AI grant without the Assist
// right, or a view-only session of a viewer without a grant; empty when the
// viewer may write.
std::string postitRefusal(const transport::Session& session);

// The editor name recorded for the viewer: the AI label, else the Hello's
// user name or the viewer's e-mail (each trimmed and cut to the part before
// an "@" that is not first when that part has no blank), else the Hello's
// host name, else "Technician".
std::string postitWho(const transport::Session& session);

// Applies a viewer's checked edit to book (none: refused) with remote set and
// now as the time, logging refusals, successes and failed saves. The answer
// carries only reply, error and stale.
proto::PostitState postitApply(postit::Book* book, const transport::Session& session,
                               const proto::PostitEdit& edit,
                               std::chrono::system_clock::time_point now);

// The helper's display name: name, else the Hello's user name, else its host
// name (each trimmed), else "Helper"; at most 32 characters, then "…".
std::string assistName(const std::string& name, const proto::Hello& hello);

// Where the overlay draws: the streamed display, its pixel area in global
// coordinates and its backing scale.
struct overlayScreen {
  uint32_t ID = 0;
  rect Area;
  double Scale = 0;
  bool operator==(const overlayScreen&) const = default;
};

// Stores the streamed display for the overlay under the overlay's screen
// lock. Without a running overlay nothing else happens. Any thread.
void SetScreen(uint32_t id, const rect& area, double scale);

// The display SetScreen stored last.
overlayScreen CurrentScreen();

// Runs one input message through the Accessibility gate and the engine.
using assistInput = std::function<base::Error(const proto::Message&)>;

// Copies a text to the Mac's clipboard and tells the callback whether it was
// written.
using assistCopy = std::function<void(std::string_view, std::function<void(bool)>)>;

}  // namespace kiv::agent

#endif  // KIV_AGENT_SESSION_SERVICES_H_
