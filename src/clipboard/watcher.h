#ifndef KIV_CLIPBOARD_WATCHER_H_
#define KIV_CLIPBOARD_WATCHER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/signal.h"
#include "clipboard/pasteboard.h"
#include "net/crypto.h"
#include "proto/clipboard.h"

namespace kiv::clipboard {

// Writes one finished log line.
using LogFunc = std::function<void(const std::string& line)>;

// Asked by a send function before each piece of a text goes out. False stops
// the transfer quietly: the rest of the text is not sent and the send
// function returns no error for it.
using PieceGate = std::function<bool()>;

// Sends one text to the viewer as one numbered transfer (the control
// channel's clipboard transfer), asking gate before every piece. An error
// means the channel is unusable.
using SendFunc = std::function<base::Error(std::string_view text, const PieceGate& gate)>;

// Told once about the error that ended a session's sending.
using ErrorFunc = std::function<void(const base::Error& err)>;

// Whether a session may exchange text at this moment: the text-clipboard
// setting is on and the session is not view-only. Asked for every text and
// piece that goes either way, also while the watcher's lock is held, so it
// must be quick and must not call back into the clipboard.
using AllowFunc = std::function<bool()>;

class Session;

// One text queued for a session, stamped with the session's generation when
// it was queued.
struct watchUpdate {
  std::string text;
  uint64_t generation = 0;
};

// The one pasteboard poller of the agent. It checks the pasteboard's change
// count every interval while at least one session has sharing enabled, and
// hands each new text to every enabled session. Texts are compared by their
// SHA-256 so a viewer never gets back its own text, nor the same text twice.
// Any thread may use it; it must outlive its sessions.
class Watcher {
 public:
  // A watcher over board, polling every interval on clock, logging through
  // logf (the process log when empty). No session, no polling yet.
  Watcher(std::unique_ptr<Pasteboard> board, base::Duration interval, LogFunc logf,
          base::Clock& clock = base::SystemClock());
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  // Ends polling; every session must be closed before.
  ~Watcher();

  // A new session, neither enabled nor registered, whose send task has
  // started: send delivers the Mac's texts to its viewer, onError (may be
  // empty) hears of the send error that ended the task, and allowed (empty:
  // always) is asked before each text and piece goes either way.
  std::unique_ptr<clipboard::Session> Session(SendFunc send, ErrorFunc onError,
                                              AllowFunc allowed = {});

 private:
  friend class clipboard::Session;

  // The polling task while it runs; empty otherwise.
  struct Polling {
    std::shared_ptr<base::Event> stop;
    std::thread task;
  };

  void startPollingLocked();
  Polling takeIdlePollingLocked();
  static void endPolling(Polling polling);
  void pollStep();
  void shareMacTextLocked(const Item& item);

  const std::unique_ptr<Pasteboard> board_;
  const base::Duration interval_;
  const LogFunc logf_;
  base::Clock& clock_;
  // Guards the watcher and every field of its sessions but their queues; held
  // while the pasteboard is read or written.
  std::mutex mu_;
  std::set<clipboard::Session*> sessions_;  // the enabled sessions
  int64_t seen_ = 0;                        // the last change count handled
  Polling polling_;
};

// NewWatcher: the agent makes one over General with 250 ms and the process
// log.
std::unique_ptr<Watcher> NewWatcher(std::unique_ptr<Pasteboard> board, base::Duration interval,
                                    LogFunc logf, base::Clock& clock = base::SystemClock());

// The clipboard of one screen session: sends the Mac's texts to its viewer
// from a task of its own, keeping only the newest while the viewer is slow,
// and writes the viewer's texts to the pasteboard. Any thread; Enable and
// Close must not be called from its send or error callbacks.
class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Close.
  ~Session();

  // Switches sharing on or off. On takes a new baseline: the text on the
  // pasteboard now is not sent, the next change is. A text queued and not
  // yet sent is dropped either way. Nothing after Close.
  void Enable(bool on);

  // Writes a viewer's text to the pasteboard; the error of the text rule, or
  // none (also when the text was not written).
  base::Error Receive(std::string_view text);

  // Receive's body: true when the text went to the pasteboard. False without
  // an error for a closed or disabled session, one not allowed now, or a
  // failed write (logged); then the text is lost. The text also goes to every
  // other enabled session that does not have it yet.
  base::Result<bool> receive(std::string_view text);

  // receive, then callback on a task of its own with true when the text was
  // written and there was no error.
  void ReceiveConfirmed(std::string_view text, std::function<void(bool)> callback);

  // Takes one received piece of the viewer's clipboard transfers and, when it
  // completes a text, receives it. Errors: the piece and text rules of the
  // wire (the caller ends the session). A transfer with any piece arriving
  // while the exchange is not allowed is collected and then dropped without
  // an error. Called by the task that reads the viewer's channel.
  base::Error ReceivePiece(const proto::ClipboardChunk& piece);

  // Ends the session and waits for its send task. Later calls do nothing.
  void Close();

 private:
  friend class Watcher;

  Session(Watcher& w, SendFunc send, ErrorFunc onError, AllowFunc allowed);

  bool allowedNow() const;
  bool mayGoOn();
  void offerLocked(const std::string& text, const net::Sha256Digest& h);
  void sendLoop();
  bool deliverable(const watchUpdate& update);
  base::Error deliver(const watchUpdate& update);
  void forget(std::string_view text);

  Watcher& w_;
  const SendFunc send_;
  const ErrorFunc onError_;
  const AllowFunc allowed_;
  base::Queue<watchUpdate> out_{1};
  base::Event quit_;
  // Guarded by w_.mu_.
  bool enabled_ = false;
  bool closed_ = false;
  int64_t baseline_ = 0;  // the change count when sharing was enabled
  uint64_t generation_ = 0;
  net::Sha256Digest last_{};  // the last text given to or taken from the viewer
  bool haveLast_ = false;
  // The viewer's transfer being collected, and whether the exchange was
  // refused during it.
  std::mutex pieceMu_;
  proto::ClipboardTransfer transfer_;
  bool refused_ = false;
  std::mutex joinMu_;
  std::thread task_;
};

}  // namespace kiv::clipboard

#endif  // KIV_CLIPBOARD_WATCHER_H_
