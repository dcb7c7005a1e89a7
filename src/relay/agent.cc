/*
 * Keeps one logged-in control connection to a relay and turns the relay's "open" messages into
 * pairs of data connections that callers take through Accept or a View. Run repeats Login with
 * backoff; Login opens the socket, checks the reply, stores the socket under mu_, starts a pinger
 * thread and serves control messages until a read fails. Handle sends each message to its handler;
 * openings run as tasks, limited by a counter, and reach callers through the shared Door. mu_
 * guards the socket, the last profile and email list sent, and the count of openings, while
 * writeMu_ keeps writes to the socket one at a time.
 */
#include "relay/agent.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/gofmt.h"
#include "base/json.h"
#include "relay/emails.h"

namespace kiv::relay {

namespace {

// Once this many openings run at once, each further "open" is denied at once.
constexpr int kMaxOpenings = 4;
constexpr size_t kMaxNameBytes = 128;
// HandleEnd ignores a session ID of any other length unless it is empty.
constexpr size_t kSessionIDLength = 43;
// Used when the configured Rest is zero or negative.
constexpr auto kDefaultRest = std::chrono::minutes(5);

// substr clamps, so an ID shorter than 8 bytes comes back whole.
std::string Short(std::string_view id) { return std::string(id.substr(0, 8)); }

// Go's Duration.Round(time.Second).
base::Duration RoundSeconds(base::Duration d) {
  // Adds half a second before truncating, so 1.4 s gives 1 s and 1.5 s gives 2 s.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  return s;
}

std::string EmailsJSON(const std::vector<std::string>& list) {
  base::json::Writer w;
  w.BeginObject().ListMember("trusted_emails", &list).Member("type", "emails").EndObject();
  return w.Take();
}

std::string ProfileJSON(const SystemInfo& info) {
  base::json::Writer w;
  w.BeginObject().Key("system");
  info.WriteJSON(w);
  w.Member("type", "profile").EndObject();
  return w.Take();
}

}  // namespace

// The hand-over of relayed connections to Accept and the Agent's stop.
struct Agent::Door {
  base::Handoff<std::unique_ptr<net::Conn>> accepted;
  base::Context done;
  base::CancelFunc stop;

  // done ends only through stop, never through a caller's context.
  Door() { std::tie(done, stop) = base::WithCancel(base::Context::Background()); }

  base::Error HandOver(const base::Context& ctx, std::unique_ptr<net::Conn>& conn) {
    // The offer ends on the caller's ctx or on the Agent's stop; a failed offer after stop reports
    // ErrClosed, otherwise the caller's ctx error.
    auto [offerCtx, cancel] = base::WithCancel(ctx);
    base::StopFunc stopWatch = base::AfterFunc(done, cancel);
    base::Error err = accepted.Offer(offerCtx, conn);
    stopWatch();
    cancel();
    if (err && done.Err()) return base::ErrClosed();
    return err ? ctx.Err() : base::Error();
  }
};

// One listener view over the Agent's hand-over. It holds the hand-over and
// the address rather than the Agent, so a view may outlive the Agent: a
// merged listener's accept task may still wait here after its owner dropped
// the Agent.
class Agent::View final : public net::Listener {
 public:
  View(std::shared_ptr<Door> door, relay::Addr addr) : door_(std::move(door)), addr_(std::move(addr)) {}

  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    std::optional<std::unique_ptr<net::Conn>> conn;
    // Wait returns 0 when closed_ fires first; an empty optional also reads as closed.
    if (base::Wait(closed_, door_->accepted.Receive(&conn)) == 0 || !conn) return base::ErrClosed();
    return std::move(*conn);
  }

  base::Error Close() override {
    // Closing a view only stops this view's Accept; the Agent and other views go on.
    if (closed_.IsSet()) return base::ErrClosed();
    closed_.Set();
    return {};
  }

  std::string Addr() const override { return addr_.String(); }

 private:
  const std::shared_ptr<Door> door_;
  const relay::Addr addr_;
  base::Event closed_;
};

Agent::Agent(AgentConfig config)
    : config_(std::move(config)),
      clock_(config_.Clock ? *config_.Clock : base::SystemClock()),
      backoff_(config_.Factor),
      door_(std::make_shared<Door>()) {
  if (config_.Rest <= base::Duration::zero()) config_.Rest = kDefaultRest;
}

Agent::~Agent() {
  // Waits for the tasks so none of them touches the Agent after it is gone.
  Close();
  tasks_.Wait();
}

void Agent::Close() { door_->stop(); }

relay::Addr Agent::Addr() const { return {config_.Endpoint.Address(), config_.Endpoint.Host, ""}; }

std::unique_ptr<net::Listener> Agent::Listener() { return std::make_unique<View>(door_, Addr()); }

base::Result<std::unique_ptr<net::Conn>> Agent::Accept() {
  std::optional<std::unique_ptr<net::Conn>> conn;
  // Unlike a View, this Accept ends only when the Agent itself stops.
  if (base::Wait(door_->done.Done(), door_->accepted.Receive(&conn)) == 0 || !conn) return base::ErrClosed();
  return std::move(*conn);
}

base::Error Agent::HandOver(const base::Context& ctx, std::unique_ptr<net::Conn>& conn) {
  return door_->HandOver(ctx, conn);
}

void Agent::ReportState(const AgentState& state) {
  if (config_.State) config_.State(state);
}

void Agent::Run(const base::Context& ctx) {
  while (!ctx.Err()) {
    base::TimePoint start = clock_.Now();
    LoginResult result = Login(ctx);
    if (ctx.Err()) break;
    // A failed login counts as zero time lived for the backoff. When the backoff gives no next
    // wait, the Agent waits Rest and resets the backoff.
    base::Duration lived = result.loggedIn ? clock_.Now() - start : base::Duration::zero();
    std::optional<base::Duration> next = backoff_.Next(lived);
    bool rest = !next;
    if (rest) backoff_.Reset();
    base::Duration wait = next.value_or(config_.Rest);
    std::string text = result.err ? result.err.Text() : "disconnected";
    Log("[RELAY] {}; next attempt in {}", text, base::gofmt::Duration(RoundSeconds(wait)));
    ReportState({false, {}, text, rest});
    if (base::SleepContext(ctx, clock_, wait)) break;
  }
  // Stops the door so Accept callers and pending hand-overs end with ErrClosed.
  Close();
}

Agent::LoginResult Agent::Login(const base::Context& ctx) {
  Hello hello;
  hello.Role = "agent";
  hello.Name = Bound(config_.Name, kMaxNameBytes);
  if (config_.Enroll) hello.Enroll = config_.Enroll();
  // An invalid email list fails the login before any connection is made.
  auto emails = Emails(config_.TrustedEmails ? config_.TrustedEmails() : std::vector<std::string>{});
  if (!emails.ok()) return {false, emails.error()};
  hello.TrustedEmails = *emails;
  hello.System = (config_.System ? config_.System() : SystemInfo{}).Bounded();
  // Copied before hello is moved into open.
  SystemInfo system = *hello.System;
  bool enrolling = !hello.Enroll.empty();

  auto opened = open(ctx, config_.Endpoint, config_.Identity, std::move(hello), config_.Timings, clock_);
  if (!opened.ok()) return {false, opened.error()};
  std::shared_ptr<net::WebSocket> ws = opened->ws;
  const Message& reply = opened->reply;
  // The reply must be "ok" and carry Fingerprint(); anything else closes the socket.
  if (reply.Type != "ok" || reply.Fingerprint != Fingerprint()) {
    static_cast<void>(ws->Close());
    return {false, base::Error("relay sent an unexpected login reply")};
  }
  if (enrolling && config_.Enrolled) config_.Enrolled();
  // fromLogin lets a login reply reapply the stored generation.
  ApplyGroup(reply, true);
  if (!reply.KivID.empty() && config_.KivID) config_.KivID(reply.KivID);
  {
    std::lock_guard lock(mu_);
    ws_ = ws;
    sent_ = system;
    emails_ = *emails;
  }
  // Reads the list again; UpdateEmails sends it only if it differs from emails_, catching a change
  // made while logging in.
  if (config_.TrustedEmails) static_cast<void>(UpdateEmails(config_.TrustedEmails()));
  Log("[RELAY] logged in at {}", config_.Endpoint.Address());
  ReportState({true, base::WallNow(), "", false});

  // The pinger also closes the connection when the login ends, ctx's end
  // included, which breaks Serve's read. Being joined here, it leaves no
  // close behind on a pool thread that could still hold the connection, and
  // free it, after the Agent is gone.
  auto [loginCtx, cancel] = base::WithCancel(ctx);
  std::thread pinger([this, loginCtx = loginCtx, ws] { Pinger(loginCtx, ws); });
  base::Error err = Serve(loginCtx, ws);
  {
    std::lock_guard lock(mu_);
    // Cleared before the cancel so UpdateEmails and UpdateSystem stop sending on this socket.
    ws_.reset();
  }
  cancel();
  pinger.join();
  // An end caused by ctx is not reported as an error.
  if (ctx.Err()) err = base::Error();
  return {true, err};
}

base::Error Agent::Serve(const base::Context& loginCtx, const std::shared_ptr<net::WebSocket>& ws) {
  const Timings& timings = config_.Timings;
  net::WebSocket* raw = ws.get();
  // Each relay ping extends the read deadline by Silence and answers with a pong; errors of either
  // are ignored.
  ws->SetPingHandler([raw, timings](std::span<const uint8_t> payload) -> base::Error {
    static_cast<void>(raw->SetReadDeadline(net::After(timings.Silence)));
    static_cast<void>(raw->WriteControl(net::WsType::kPong, payload, net::After(timings.Pong)));
    return {};
  });
  for (;;) {
    // The deadline is reset before every read, so silence longer than Silence ends Serve with the
    // read error.
    KIV_RETURN_IF_ERROR(ws->SetReadDeadline(net::After(timings.Silence)));
    base::Result<Message> msg = readControl(*ws);
    if (!msg.ok()) return msg.error();
    Handle(loginCtx, ws, *msg);
  }
}

void Agent::Handle(const base::Context& loginCtx, const std::shared_ptr<net::WebSocket>& ws, const Message& msg) {
  if (msg.Type == "open") {
    HandleOpen(loginCtx, ws, msg);
  } else if (msg.Type == "group") {
    ApplyGroup(msg, false);
  } else if (msg.Type == "end") {
    HandleEnd(msg);
  }
}

void Agent::HandleEnd(const Message& msg) {
  // Nothing happens without an End callback or with a malformed session; an empty session means
  // the wait for a supporter.
  if (!config_.End || (!msg.Session.empty() && msg.Session.size() != kSessionIDLength)) return;
  if (msg.Session.empty()) {
    Log("[RELAY] a relay admin ended {}", "the wait for a supporter");
  } else {
    Log("[RELAY] a relay admin ended {}", "session " + Short(msg.Session));
  }
  // Runs as a task so the callback cannot hold up the read loop.
  tasks_.Go([this, session = msg.Session] { config_.End(session); });
}

void Agent::HandleOpen(const base::Context& loginCtx, const std::shared_ptr<net::WebSocket>& ws,
                       const Message& msg) {
  {
    std::unique_lock lock(mu_);
    // The count is checked and raised under mu_; Deny runs after unlocking. The task lowers the
    // count once RunOpening returns.
    if (opening_ >= kMaxOpenings) {
      lock.unlock();
      Deny(ws, msg.Session);
      return;
    }
    ++opening_;
  }
  relay::Open req{msg.Session, msg.Viewer, msg.Certificate, msg.GroupID};
  tasks_.Go([this, loginCtx, ws, req = std::move(req)] {
    RunOpening(loginCtx, ws, req);
    std::lock_guard lock(mu_);
    --opening_;
  });
}

void Agent::RunOpening(const base::Context& loginCtx, const std::shared_ptr<net::WebSocket>& ws,
                       const relay::Open& req) {
  if (config_.Admit) {
    base::Error err = config_.Admit(req);
    // A ClockError from Admit is only logged and the opening goes on; any other error denies it.
    if (err && err.As<ClockError>() != nullptr) {
      Log("[RELAY] viewer {}: {}", Short(req.Viewer), err);
    } else if (err) {
      Log("[RELAY] declined viewer {}", Short(req.Viewer));
      Deny(ws, req.Session);
      return;
    }
  }
  // The timeout bounds the whole opening and, coming from loginCtx, also ends with the login.
  auto [ctx, cancel] = base::WithTimeout(loginCtx, clock_, config_.Timings.Opening);
  base::Error err = config_.DataPair ? config_.DataPair(ctx, req) : ConnectViewer(ctx, req);
  cancel();
  if (err) Log("[RELAY] session with viewer {} did not start: {}", Short(req.Viewer), err);
}

base::Error Agent::ConnectViewer(const base::Context& ctx, const relay::Open& req) {
  auto route = std::make_shared<SyncRoute>();
  route->Endpoint = config_.Endpoint;
  route->Identity = config_.Identity;
  route->Base.Role = "agent_data";
  route->Base.Session = req.Session;
  route->Viewer = req.Viewer;
  route->Timings = config_.Timings;
  route->Clock = &clock_;
  KIV_ASSIGN_OR_RETURN(DataConns pair, openDataPair(ctx, route));
  // The video connection is offered before the control connection; each also routes its later sync
  // connections to the same door.
  std::unique_ptr<net::Conn> conns[] = {std::move(pair.video), std::move(pair.control)};
  for (std::unique_ptr<net::Conn>& conn : conns) {
    static_cast<Conn&>(*conn).SetSyncAccept(
        [door = door_](const base::Context& c, std::unique_ptr<net::Conn>& sync) { return door->HandOver(c, sync); });
    if (door_->HandOver(ctx, conn)) break;
  }
  // A connection still held here, because a hand-over failed or never ran, is closed.
  for (std::unique_ptr<net::Conn>& conn : conns) {
    if (conn) static_cast<void>(conn->Close());
  }
  return {};
}

base::Result<net::Certificate> Agent::RenewAIGrant(const base::Context& ctx, const net::Certificate& cert,
                                                   const AIGrant& grant, bool lan) {
  Hello hello;
  hello.Role = "agent_ai_grant";
  hello.Viewer = net::Fingerprint(cert.SpkiDer());
  hello.Account = grant.Account;
  hello.Revision = grant.Revision;
  hello.LAN = lan;
  auto opened = open(ctx, config_.Endpoint, config_.Identity, std::move(hello), config_.Timings, clock_);
  if (!opened.ok()) {
    // A relay refusal with code "ai_revoked" becomes ErrRevoked; other errors pass through.
    const Error* refusal = opened.error().As<Error>();
    if (refusal != nullptr && refusal->Code == "ai_revoked") return ErrRevoked();
    return opened.error();
  }
  // Only the reply is needed, so the connection is closed at once.
  static_cast<void>(opened->ws->Close());
  const Message& reply = opened->reply;
  if (reply.Type != "ai_grant") return ErrRevoked();
  auto renewed = net::Certificate::FromDer(reply.Certificate);
  // The renewed certificate must parse, be non-null and keep the same public key as cert.
  if (!renewed.ok() || !*renewed || renewed->SpkiDer() != cert.SpkiDer()) return ErrRevoked();
  return std::move(*renewed);
}

void Agent::ApplyGroup(const Message& msg, bool fromLogin) {
  if (!config_.Group) return;
  if (config_.Generation) {
    GroupGeneration stored = config_.Generation();
    // Within one group ID an older generation is always ignored and an equal one is ignored unless
    // it comes from login: stored 5 ignores a "group" message with 5 but applies a login reply
    // with 5. A different group ID is always applied.
    if (stored.GroupID == msg.GroupID &&
        (stored.Generation > msg.Generation || (stored.Generation == msg.Generation && !fromLogin))) {
      return;
    }
  }
  relay::Group group{msg.GroupID, msg.Generation, msg.CAs, {}};
  for (const std::string& member : msg.Members) {
    auto canonical = Email(member);
    // A member is kept only if Email returns it unchanged and it has not been seen yet.
    if (!canonical.ok() || *canonical != member) continue;
    if (std::find(group.Members.begin(), group.Members.end(), member) != group.Members.end()) continue;
    group.Members.push_back(member);
  }
  config_.Group(group);
}

void Agent::Pinger(const base::Context& loginCtx, std::shared_ptr<net::WebSocket> ws) {
  base::Ticker ticker(clock_, config_.Timings.Ping);
  // Wait returns 0 when loginCtx ends; otherwise each tick sends one ping.
  while (base::Wait(loginCtx.Done(), ticker) != 0) {
    if (Send(ws, R"({"type":"ping"})")) return;  // Send closed the connection
  }
  // This close breaks Serve's read.
  static_cast<void>(ws->Close());
}

base::Error Agent::Send(const std::shared_ptr<net::WebSocket>& ws, std::string_view json) {
  base::Error err;
  {
    // writeMu_ keeps the pinger, Deny and the updates from interleaving writes.
    std::lock_guard lock(writeMu_);
    err = writeControl(*ws, json, config_.Timings.Write);
  }
  if (err) static_cast<void>(ws->Close());
  return err;
}

void Agent::Deny(const std::shared_ptr<net::WebSocket>& ws, const std::string& session) {
  base::json::Writer w;
  w.BeginObject().Member("session", session).Member("type", "deny").EndObject();
  std::lock_guard lock(writeMu_);
  // Write errors are ignored here and, unlike Send, do not close the socket.
  static_cast<void>(writeControl(*ws, w.str(), config_.Timings.Write));
}

base::Error Agent::UpdateEmails(const std::vector<std::string>& list) {
  KIV_ASSIGN_OR_RETURN(std::vector<std::string> emails, Emails(list));
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard lock(mu_);
    // Nothing is sent while logged out or when the list is unchanged; the stored list is updated
    // before the send, so a failed send is not retried for the same list.
    if (!ws_ || emails == emails_) return {};
    emails_ = emails;
    ws = ws_;
  }
  static_cast<void>(Send(ws, EmailsJSON(emails)));
  return {};
}

void Agent::UpdateSystem(const SystemInfo& info) {
  SystemInfo bounded = info.Bounded();
  std::shared_ptr<net::WebSocket> ws;
  {
    std::lock_guard lock(mu_);
    // As with emails, the bounded profile is stored before sending and an unchanged one is
    // skipped.
    if (!ws_ || bounded == sent_) return;
    sent_ = bounded;
    ws = ws_;
  }
  static_cast<void>(Send(ws, ProfileJSON(bounded)));
}

}  // namespace kiv::relay
