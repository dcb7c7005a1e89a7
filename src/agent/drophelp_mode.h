#ifndef KIV_AGENT_DROPHELP_MODE_H_
#define KIV_AGENT_DROPHELP_MODE_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/drophelp_reopen.h"
#include "agent/relay_ends.h"
#include "agent/serve.h"
#include "agentui/drophelp.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "net/conn.h"
#include "net/x509.h"
#include "proto/hello.h"
#include "relay/agent.h"
#include "transport/server.h"
#include "transport/session.h"

namespace kiv::agent {

// The texts a Drophelp viewer or the person reads.
inline constexpr std::string_view kRelayedOnly = "Drophelp accepts relayed viewers only";
inline constexpr std::string_view kNotAnnouncedKey = "relayed peer is not the announced key";
inline constexpr std::string_view kDropHelpRefused = "connection refused";
inline constexpr std::string_view kNoShell = "Drophelp has no shell.";
inline constexpr std::string_view kEndedAtMac = "The session was ended at the remote computer.";
inline constexpr std::string_view kDropHelpAdminRights =
    "Not available on a Mac: Drophelp runs as the signed-in user. Password prompts from macOS, the login window and "
    "the lock screen stay with the person at the Mac.";
inline constexpr std::string_view kRelayAdminEndedWait = "Session ended by relay admin. Drophelp closes.";

// How long Drophelp stays open after a relay admin ended the wait.
inline constexpr auto kEndedWaitQuit = std::chrono::seconds(5);
// How long the end of Drophelp waits for the relay login to close.
inline constexpr auto kRelayDoneWait = std::chrono::seconds(3);

// What one Drophelp run is given besides the user's home: the relay agent
// string (a secret: never logged or shown), the program the reopen script
// ends in, and the clock of the relay-ordered quit and the permission watch.
struct dropHelpRun {
  std::string relay;
  std::string opener = kDefaultOpener;
  base::Clock* clock = &base::SystemClock();
};

// The Drophelp window as the logic sees it. Every member may be called from
// any task.
class supportWindow {
 public:
  virtual ~supportWindow() = default;
  // Asks the person whether who may connect; the detail is the question's
  // second line. Fails when ctx ends, the window closes or another
  // supporter is there.
  virtual base::Result<agentui::Consent> Ask(const base::Context& ctx, const std::string& who,
                                             const std::string& detail) = 0;
  virtual void Close() = 0;
  // Shows a connected session; grant runs when the person allows control
  // later, end when the person ends the session. The release removes it.
  virtual std::function<void()> Connected(const std::string& who, bool viewOnly, std::function<void()> grant,
                                          std::function<void()> end) = 0;
  virtual void Recording(const std::string& who, bool on) = 0;
  virtual void SetKivID(const std::string& id) = 0;
  virtual void SetState(const std::string& sentence) = 0;
};

// A window that shows the relay line itself.
class relayStateWindow {
 public:
  virtual void SetRelayState(const std::string& server, bool connected, const std::string& problem) = 0;

 protected:
  ~relayStateWindow() = default;
};

// The Drophelp window: the window model with the input permission, which
// asks macOS for Accessibility whenever the person allows control.
class macSupportWindow final : public supportWindow, public relayStateWindow {
 public:
  macSupportWindow() = default;
  macSupportWindow(const macSupportWindow&) = delete;
  macSupportWindow& operator=(const macSupportWindow&) = delete;

  // Fills the window once, before any other member is called.
  void fill(std::unique_ptr<agentui::Drophelp> model, input::Permission* permission);
  agentui::Drophelp& model() { return *model_; }

  // The model's Ask; an answer of control runs controlChosen before it
  // returns.
  base::Result<agentui::Consent> Ask(const base::Context& ctx, const std::string& who,
                                     const std::string& detail) override;
  void Close() override;
  // The model's Connected, with controlChosen run after grant.
  std::function<void()> Connected(const std::string& who, bool viewOnly, std::function<void()> grant,
                                  std::function<void()> end) override;
  void Recording(const std::string& who, bool on) override;
  void SetKivID(const std::string& id) override;
  void SetState(const std::string& sentence) override;
  void SetRelayState(const std::string& server, bool connected, const std::string& problem) override;

  // After the person allowed control: when Accessibility is missing, asks
  // macOS for it, shows it as not allowed and opens its System Settings pane.
  void controlChosen();

 private:
  std::unique_ptr<agentui::Drophelp> model_;
  input::Permission* permission_ = nullptr;
};

class dropHelp;

// Makes the window of a Drophelp record.
using windowMaker = std::function<base::Result<std::shared_ptr<supportWindow>>(dropHelp&)>;

// One Drophelp run's relay login and sessions: who may connect, the
// person's answer, the one session and the relay-ordered ends. Made by
// startDrophelp; thread-safe, its lock guards the group, the CAs and the
// live sessions and is never held while a certificate is checked, a session
// is ended or the window is called.
class dropHelp {
 public:
  dropHelp(std::function<void()> quit, base::Clock& clock);
  dropHelp(const dropHelp&) = delete;
  dropHelp& operator=(const dropHelp&) = delete;
  // Waits for the relay-ordered ends being sent.
  ~dropHelp();

  // The window the person answers in; set by startDrophelp.
  std::shared_ptr<supportWindow> ui;
  // The relay agent's listener view: the relayed connections.
  std::unique_ptr<net::Listener> listener;
  // Ends Drophelp; any task, any number of times.
  const std::function<void()> quit;
  // Set once the relay agent's run has returned; shared with that run, which
  // may outlive the record.
  const std::shared_ptr<base::Event> relayDone = std::make_shared<base::Event>();

  // The relay's Group and Generation callbacks: the pushed group and its
  // parsed CAs are kept.
  void storeGroup(const relay::Group& group);
  relay::GroupGeneration generation();

  // The relay's End callback: ends the live session of a relay session ID,
  // or, for an empty ID, Drophelp itself kEndedWaitQuit later.
  void relayEnded(const std::string& relaySession);

  // Whether the group admits a viewer's certificate: a member of the group
  // issued under one of its CAs. The viewer's e-mail.
  base::Result<std::string> admit(const net::Certificate& cert);
  // The relay's Admit callback: the announced certificate must be the
  // announced key's, and admitted.
  base::Error admitAnnounced(const relay::Open& request);
  // The server's peer hook: relayed viewers only, with the announced key.
  base::Result<std::string> admitPeer(const base::Context& ctx, const transport::PeerIdentity& peer);
  // The server's consent hook: asks the person and sets the session's
  // view-only flag from the answer. The session is live, for relay-ordered
  // ends, from the question on.
  base::Error consent(const base::Context& ctx, const std::shared_ptr<transport::Session>& session);

  // Registers a live session and shows it in the window; the release undoes
  // both.
  std::function<void()> session(const std::shared_ptr<transport::Session>& session);

  // Serves the relayed viewers with the stream handler until ctx ends, then
  // waits at most kRelayDoneWait for the relay login to close.
  base::Error serve(const base::Context& ctx, const SessionRunner& stream, const transport::Server& server,
                    networkConfig settings);

  // The admin-rights text of Drophelp sessions.
  static std::string adminRights();

  // The live sessions, for tests.
  size_t activeCount();

 private:
  // Enters a session in the live ones, or takes it out. Entering also
  // drops the sessions that have ended.
  void track(const std::shared_ptr<transport::Session>& session);
  void untrack(const std::shared_ptr<transport::Session>& session);
  std::function<void()> connected(const std::shared_ptr<transport::Session>& session);
  void handle(const SessionRunner& stream, const networkConfig& settings,
              const std::shared_ptr<transport::Session>& session);

  base::Clock& clock_;
  sessionEnder ender_;
  std::mutex mu_;
  relay::Group group_;
  std::vector<net::Certificate> cas_;
  std::map<transport::Session*, std::shared_ptr<transport::Session>> active_;
  base::Timer quitTimer_;
};

// The second line of the question about a viewer, from its claimed names.
std::string consentDetail(const proto::Hello& hello);

// The sentence of a relay state, for a window without a relay line.
std::string dropHelpState(bool connected, const std::string& problem);

// Shows a relay state in the window: as its relay line when it has one,
// else as a state sentence.
void showRelayState(supportWindow& window, const std::string& relayHost, const relay::AgentState& state);

// Parses the relay string, makes the window through maker, starts the relay
// agent on ctx and returns the record with its listener. The relay string
// that does not parse gives "built-in relay string: %w", which names none of
// its parts.
base::Result<std::shared_ptr<dropHelp>> startDrophelp(const base::Context& ctx, std::function<void()> quit,
                                                      const transport::Server& server, const std::string& name,
                                                      const std::string& relayString, const windowMaker& maker,
                                                      base::Clock& clock);

// The Drophelp serving step of serve: the window, its actions, the
// permission watch, the sync hub and the relayed sessions until ctx ends.
base::Error serveDrophelp(const base::Context& ctx, std::function<void()> quit, const std::string& host,
                          const transport::Server& server, networkConfig settings);

// The identity folder, identityDirectory()/Drophelp, and the log folder,
// ~/Library/Logs/KivRemote, each made with mode 0700.
base::Result<std::string> dropHelpDirectory();
base::Result<std::string> dropHelpLogs();

// The Drophelp logic: logs to drophelp.log (appended, mode 0600) and serves
// until Drophelp ends; on every way out it logs "[DROPHELP] ended: %v" and
// stops logging. Its result decides the exit status.
base::Error runDrophelp(const dropHelpRun& run);

// The Drophelp edition's process, on the main thread: without a GUI login
// session it ends with status 1; otherwise it runs the logic on a task that
// ends the process and the window's loop here. Never returns.
[[noreturn]] void runDrophelpApp(const std::string& relay, const std::string& opener);

}  // namespace kiv::agent

#endif  // KIV_AGENT_DROPHELP_MODE_H_
