#ifndef KIV_AGENTUI_DROPHELP_H_
#define KIV_AGENTUI_DROPHELP_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agentui/drophelp_ring.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/sync.h"

namespace kiv::agentui {

// The person's answer to a supporter's question.
enum class Consent : int32_t { Deny = 0, ViewOnly = 1, Control = 2 };

// The actions the window's permission rows and "Reopen Drophelp" run; each
// may be absent. They run on tasks of their own, never on the click loop.
struct DrophelpActions {
  std::function<void()> AskScreen;
  std::function<void()> AskAccessibility;
  std::function<void()> Reopen;
};

// Actions of the Drophelp action queue, as the window's controls push them.
enum DrophelpAction : int32_t {
  kDrophelpEnd = 1,         // id: 1 window closed, 2 app quitting, 3 "End Drophelp"
  kDrophelpDeny = 2,        // id: the question's
  kDrophelpView = 3,        // id: the question's
  kDrophelpControl = 4,     // id: the question's
  kDrophelpGrant = 5,       // id: the session's
  kDrophelpEndSession = 6,  // id: the session's
  kDrophelpReopen = 7,      // id: 0
  kDrophelpAskScreen = 8,   // id: 0
  kDrophelpAskAccess = 9,   // id: 0
};

// "another supporter is connected": Ask while a question waits or a session
// is shown.
const base::Error& ErrAnotherSupporter();
// "Drophelp was closed": Ask after Close, or while Close happens.
const base::Error& ErrDrophelpClosed();

// The window-free model of the Drophelp window. It holds what the window
// shows, hands every change to the native layer as one complete state record
// (kiv_dh_update), puts the person's questions and runs the click loop that
// turns the window's actions (kiv_dh_wait) into calls of the Drophelp logic.
// Every member is safe from any thread; none waits for the main thread.
class Drophelp {
 public:
  using QuitFunc = std::function<void()>;
  // Takes one finished log line ("[DROPHELP] ending: ...").
  using LogFunc = std::function<void(const std::string&)>;
  // Removes a shown session from the window; calling it again does nothing.
  using ReleaseFunc = std::function<void()>;

  // Use StartDrophelp.
  Drophelp(QuitFunc quit, LogFunc logf);
  Drophelp(const Drophelp&) = delete;
  Drophelp& operator=(const Drophelp&) = delete;
  // For tests: closes the action queue (DrophelpActionQueue) and waits for the click loop and the
  // tasks it started. In the agent the model lives until the process ends.
  ~Drophelp();

  // Stores the three actions and pushes.
  void SetActions(DrophelpActions actions);
  void SetActions(std::function<void()> askScreen, std::function<void()> askAccessibility,
                  std::function<void()> reopen);
  // Stores and pushes a Kiv ID; an empty one is ignored.
  void SetKivID(const std::string& id);
  // Stores and pushes the state sentence.
  void SetState(const std::string& sentence);
  // Stores and pushes the relay line's state.
  void SetRelayState(const std::string& server, bool connected, const std::string& problem);
  // Stores both permissions; pushes only when either changed.
  void SetPermissions(bool screenAllowed, bool accessibilityAllowed);

  // Puts a question and waits for the person's answer. Refused at once with
  // ErrAnotherSupporter() while a question waits or a session is shown;
  // Consent::Deny with ctx's error when ctx ends, or with
  // ErrDrophelpClosed() once the model is closed. The question is withdrawn
  // on every way out.
  base::Result<Consent> Ask(const base::Context& ctx, const std::string& who,
                            const std::string& detail);

  // Shows a connected session; grant runs when the person allows control of
  // a view-only session, end when the person ends it (each on a task of its
  // own). The release removes the session again if it is still shown.
  ReleaseFunc Connected(const std::string& who, bool viewOnly, std::function<void()> grant,
                        std::function<void()> end);

  // Marks the shown session of who as recording or not; pushes in any case.
  void Recording(const std::string& who, bool on);

  // Closes the model once: a waiting Ask returns ErrDrophelpClosed(). The
  // pushes and the click loop go on.
  void Close();
  // Whether Close was called.
  bool Closed() const;

  // Opens System Settings at pane 1 (Screen Recording) or 2 (Accessibility).
  void OpenSettings(int32_t pane);

 private:
  friend std::unique_ptr<Drophelp> StartDrophelp(QuitFunc quit, LogFunc logf);

  struct supportRequest {
    uint64_t id = 0;
    std::string who;
    std::string detail;
    std::shared_ptr<base::Queue<Consent>> answer;
  };
  struct supportSession {
    uint64_t id = 0;
    std::string who;
    bool viewOnly = false;
    bool recording = false;
    std::function<void()> grant;
    std::function<void()> end;
  };
  struct relayView {
    std::string server;
    std::string problem;
    bool connected = false;
  };

  void push();
  void clicks();
  void act(int32_t action, uint64_t id);
  void end(uint64_t id);
  void run(std::function<void()> fn);
  void storeDetail(const std::string& who, const std::string& detail);
  std::string detailOf(const std::string& who) const;  // under mu_

  const QuitFunc quit_;
  const LogFunc logf_;
  std::mutex pushing_;
  mutable std::mutex mu_;
  std::string kivID_;
  std::string state_;
  relayView relay_;
  std::optional<supportRequest> request_;
  // The detail last asked for each who, the most recently asked last; only
  // the newest entries are kept, so that it cannot grow without bound.
  std::vector<std::pair<std::string, std::string>> details_;
  std::optional<supportSession> session_;
  uint64_t nextID_ = 0;
  int32_t screen_ = 2;
  int32_t accessibility_ = 2;
  DrophelpActions dhActions_;
  base::Event done_;
  std::once_flag closed_;
  base::TaskGroup tasks_;  // the click loop and the functions it starts
};

// How many entries of the asked details are kept.
inline constexpr size_t kDrophelpDetails = 16;

// Makes the model (state "Connecting to the support server…", both
// permissions checking), hands the window its logo and version, pushes the
// first state (which shows the window) and starts the click loop, the one
// consumer of the Drophelp action queue (kiv_dh_wait). logf may be empty:
// the ending is then not logged. Never fails.
std::unique_ptr<Drophelp> StartDrophelp(Drophelp::QuitFunc quit, Drophelp::LogFunc logf);

}  // namespace kiv::agentui

#endif  // KIV_AGENTUI_DROPHELP_H_
