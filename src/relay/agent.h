#ifndef KIV_RELAY_AGENT_H_
#define KIV_RELAY_AGENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/gofmt.h"
#include "base/handoff.h"
#include "base/result.h"
#include "base/sync.h"
#include "net/conn.h"
#include "net/websocket.h"
#include "net/x509.h"
#include "relay/ai_grant.h"
#include "relay/backoff.h"
#include "relay/conn.h"
#include "relay/endpoint.h"
#include "relay/socket.h"
#include "relay/system_info.h"
#include "relay/viewer_trust.h"

namespace kiv::relay {

// The relay's request to connect a viewer.
struct Open {
  std::string Session;      // the relay session ID, 43 characters
  std::string Viewer;       // Fingerprint of the viewer's key
  net::Bytes Certificate;   // the viewer's DER certificate
  std::string GroupID;
};

// A relay group pushed at login or later; Members are canonical and distinct.
struct Group {
  std::string GroupID;
  int64_t Generation = 0;
  std::vector<CA> CAs;
  std::vector<std::string> Members;
};

// What the owner has stored of the group, so that stale pushes are dropped.
struct GroupGeneration {
  std::string GroupID;
  int64_t Generation = 0;
};

// The connection state after each login and after each end of a login.
struct AgentState {
  bool Connected = false;
  net::WallTime Since{};  // the time of the login; zero when not connected
  std::string Error;      // the last failure; empty while connected
  bool Stopped = false;   // resting after ten failures in a row
};

// Opens the data connections of one admitted viewer opening within ctx
// (bounded by Timings::Opening and the login) and hands them to the Agent's
// Accept through Agent::HandOver; an error means the session did not start.
using OpenDataPair = std::function<base::Error(const base::Context& ctx, const Open& request)>;

// What an Agent is made from. Every callback may be absent; a step that
// would call an absent one is skipped. Callbacks run on the Agent's tasks,
// never under its lock.
struct AgentConfig {
  relay::Endpoint Endpoint;
  relay::Identity Identity;
  std::string Name;
  std::function<std::string()> Enroll;
  std::function<void()> Enrolled;
  std::function<std::vector<std::string>()> TrustedEmails;
  std::function<SystemInfo()> System;
  std::function<void(const relay::Group&)> Group;
  std::function<GroupGeneration()> Generation;
  std::function<base::Error(const relay::Open&)> Admit;
  std::function<void(const std::string&)> KivID;
  std::function<void(const std::string&)> End;
  std::function<void(const AgentState&)> State;
  std::function<void(std::string_view line)> Logf;
  base::Duration Rest{};

  // Replaces the opening of the relay's data connections (tests); absent,
  // an opening connects the viewer through the relay.
  OpenDataPair DataPair;
  // Replaces the random back-off factor (tests).
  std::function<double()> Factor;
  // The clock of the waits, the pinger and the bounds (tests: a FakeClock).
  base::Clock* Clock = nullptr;
  relay::Timings Timings;
};

// Keeps this computer logged in to one relay: logs in, keeps the login
// alive, reconnects with a back-off, reports the trusted e-mail list and the
// system summary, takes the group the relay pushes and serves its "open" and
// "end" requests. Relayed connections come out of Accept or listener views.
// Run on one task; every other member from any task.
class Agent {
 public:
  // A Rest that is not positive becomes 5 minutes.
  explicit Agent(AgentConfig config);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // Stops the Agent and waits for its tasks; Run must have returned.
  ~Agent();

  // Logs in and reconnects until ctx ends, then stops the Agent.
  void Run(const base::Context& ctx);

  // The next relayed connection, or base::ErrClosed() once the Agent stopped.
  base::Result<std::unique_ptr<net::Conn>> Accept();

  // Stops the Agent once; later calls do nothing.
  void Close();

  relay::Addr Addr() const;

  // A listener view: its Accept waits for the next relayed connection or for
  // the view's own Close; after the Agent stopped it waits for that Close.
  // Closing the view never stops the Agent, and the view may outlive it.
  std::unique_ptr<net::Listener> Listener();

  std::string Fingerprint() const { return config_.Identity.Fingerprint(); }

  // Validates list (its error is returned) and sends it when logged in and
  // different from the list last sent; a failed send ends the login.
  base::Error UpdateEmails(const std::vector<std::string>& list);

  // Bounds info and sends it when logged in and different from what was
  // last sent; a failed send ends the login.
  void UpdateSystem(const SystemInfo& info);

  // Hands conn to a waiting Accept. Fails with ctx's error or, once the
  // Agent stopped, base::ErrClosed(); conn then stays with the caller.
  base::Error HandOver(const base::Context& ctx, std::unique_ptr<net::Conn>& conn);

  // Asks the relay for a renewed certificate of an AI viewer's grant over a
  // connection of its own. The result is a certificate for the same key as
  // cert; the relay's "ai_revoked" refusal and every other reply give
  // ErrRevoked(), and the errors of open come back unchanged. lan tells the
  // relay that the AI viewer is connected directly.
  base::Result<net::Certificate> RenewAIGrant(const base::Context& ctx, const net::Certificate& cert,
                                              const AIGrant& grant, bool lan);

 private:
  class View;
  struct Door;
  struct LoginResult {
    bool loggedIn = false;
    base::Error err;
  };

  template <class... Args>
  void Log(fmt::format_string<Args...> format, Args&&... args) {
    if (config_.Logf) config_.Logf(fmt::format(format, std::forward<Args>(args)...));
  }
  void ReportState(const AgentState& state);

  LoginResult Login(const base::Context& ctx);
  base::Error Serve(const base::Context& loginCtx, const std::shared_ptr<net::WebSocket>& ws);
  void Handle(const base::Context& loginCtx, const std::shared_ptr<net::WebSocket>& ws, const Message& msg);
  void HandleEnd(const Message& msg);
  void HandleOpen(const base::Context& loginCtx, const std::shared_ptr<net::WebSocket>& ws, const Message& msg);
  void RunOpening(const base::Context& loginCtx, const std::shared_ptr<net::WebSocket>& ws, const relay::Open& req);
  // Opens the data pair of an admitted viewer and hands video, then control,
  // to Accept; what nobody takes within ctx is closed.
  base::Error ConnectViewer(const base::Context& ctx, const relay::Open& req);
  void ApplyGroup(const Message& msg, bool fromLogin);
  // Pings every period until the login ends, then closes ws.
  void Pinger(const base::Context& loginCtx, std::shared_ptr<net::WebSocket> ws);
  // Sends json on ws under writeMu_; a failure closes the network connection.
  base::Error Send(const std::shared_ptr<net::WebSocket>& ws, std::string_view json);
  void Deny(const std::shared_ptr<net::WebSocket>& ws, const std::string& session);

  AgentConfig config_;
  base::Clock& clock_;
  Backoff backoff_;

  // The hand-over to Accept, shared with the Conns handed out, whose sync
  // connections go the same way and may come after the Agent is gone.
  std::shared_ptr<Door> door_;

  std::mutex mu_;  // ws_, sent_, emails_, opening_
  std::shared_ptr<net::WebSocket> ws_;
  SystemInfo sent_;
  std::vector<std::string> emails_;
  int opening_ = 0;

  std::mutex writeMu_;  // every write on the control connection
  base::TaskGroup tasks_;
};

}  // namespace kiv::relay

#endif  // KIV_RELAY_AGENT_H_
