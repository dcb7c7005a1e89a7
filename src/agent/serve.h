#ifndef KIV_AGENT_SERVE_H_
#define KIV_AGENT_SERVE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/relay_mode.h"
#include "agent/screens.h"
#include "agentui/requests.h"
#include "agentui/status.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "clipboard/watcher.h"
#include "input/engine.h"
#include "input/mac_backend.h"
#include "input/permission.h"
#include "macsettings/settings.h"
#include "postit/book.h"
#include "kivsync/hub.h"
#include "proto/hello.h"
#include "transport/session.h"

namespace kiv::agent {

struct dropHelpRun;

// Everything a session handler receives; each handler gets its own copy, so
// one session's recording callback never reaches another. The pointers are
// owned by run and serve and outlive every session.
struct networkConfig {
  std::function<void(bool)> recording;
  int port = 4771;
  uint32_t fps = 60;
  uint32_t bitrate = 7000;
  std::string codec;
  bool noTLS = false;
  macsettings::Store* settings = nullptr;
  input::MacBackend* backend = nullptr;
  input::Hub* hub = nullptr;
  input::Permission* permission = nullptr;
  clipboard::Watcher* clipboard = nullptr;
  agentui::Status* status = nullptr;
  agentui::Requests* requests = nullptr;
  bool dropHelp = false;
  // What the Drophelp edition runs with; set exactly when dropHelp is.
  const dropHelpRun* dropHelpMode = nullptr;
  std::function<std::string()> adminRights;
  macScreens* screens = nullptr;
  macRelay* relay = nullptr;
  // The agent's shared post-it; none when it could not be opened.
  std::shared_ptr<postit::Book> postit;
  // The agent's one sync hub; none when sync is unavailable.
  kivsync::Hub* sync = nullptr;

  // The text a session shows when Screen Recording is missing.
  std::string screenPermissionText() const;
  // The text a session shows when Accessibility is missing.
  std::string accessibilityText() const;
  // Whether sync may be opened for session now.
  bool syncAllowed(const transport::Session& session) const;
};

// Runs one session of a kind to its end on the handler's task; the error
// that ended it, which the handler logs for screen sessions.
using SessionRunner =
    std::function<base::Error(const std::shared_ptr<transport::Session>&, const networkConfig&)>;

// The runners of the three session kinds.
struct sessionKinds {
  SessionRunner screen;
  SessionRunner shell;
  SessionRunner still;
};

// The runners of this build.
sessionKinds defaultSessionKinds();

// The live sessions, numbered from 1 in the order they registered, for the
// notices of a stop. Thread-safe; its mutex is never held while sending.
class liveSessions {
 public:
  liveSessions() = default;
  liveSessions(const liveSessions&) = delete;
  liveSessions& operator=(const liveSessions&) = delete;
  // Joins the notices still being sent.
  ~liveSessions();

  // Registers session; the function removes it again.
  std::function<void()> add(const std::shared_ptr<transport::Session>& session);

  // Tells every registered viewer text (ShellExit 0 to a shell session,
  // Status 4 on both channels to others) and waits at most 2 s, logging
  // "[STOP] told %d viewer(s): %s" or "[STOP] not every viewer took the stop
  // message within 2s". Neither closes nor removes a session.
  void stop(const std::string& text);

 private:
  std::mutex mu_;
  int last_ = 0;
  std::map<int, std::shared_ptr<transport::Session>> sessions_;
  base::TaskGroup notices_;
};

// Runs one session to its end as the serving loop does, on the server's
// handler task: registers it with live, the relay mode and the menu bar,
// whose Disconnect tells the viewer "Disconnected by the remote user." as
// Status 2 on both channels and closes the session; runs the runner of its
// kind with a copy of config, then unregisters it. config.status is set.
void handleSession(const networkConfig& config, const sessionKinds& kinds, liveSessions& live,
                   const std::shared_ptr<transport::Session>& session);

// The server's Hello check: "invalid session kind" above kind 2, "Shell
// access is disabled on this computer." for a shell while the effective shell
// setting is off.
base::Error checkHello(const macsettings::Store& settings, const proto::Hello& hello);

// The agent's serving loop: loads the identity, checks the permissions, makes
// the agent-wide input, clipboard and screen objects and serves viewers on
// the LAN port until SIGINT or SIGTERM. None after a clean stop. With the
// Drophelp flag it serves as the Drophelp edition and returns what
// serveDrophelp returns.
base::Error serve(networkConfig config, const sessionKinds& kinds = defaultSessionKinds());

}  // namespace kiv::agent

#endif  // KIV_AGENT_SERVE_H_
