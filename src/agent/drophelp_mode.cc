/*
 * Runs the Drophelp edition: a process whose window loop holds the main thread while a logic
 * thread serves relayed viewers only, and whose end is always an _exit. runDrophelp sets up the
 * identity and log folders and calls serve with a fixed config, which reaches serveDrophelp.
 * serveDrophelp makes a macSupportWindow through a windowMaker, starts the relay agent through
 * startDrophelp, and serves sessions until the context ends. The relay agent reaches the dropHelp
 * record only through weak callbacks, so a login that outlives the record finds nothing to call.
 * dropHelp's mutex guards the group, its CAs, the live sessions and the quit timer.
 */
#include "agent/drophelp_mode.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "agent/app_bundle.h"
#include "agent/drophelp_watch.h"
#include "agent/host.h"
#include "agent/stream_session.h"
#include "agent/sync_hub.h"
#include "agentui/native.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/sync.h"
#include "buildinfo/buildinfo.h"
#include "macsettings/settings.h"
#include "profile/collect.h"
#include "relay/endpoint.h"
#include "relay/system_info.h"
#include "relay/viewer_trust.h"
#include "transport/identity.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kRelayRest = 30s;

}  // namespace

// Must run before any other member, since every forwarding member dereferences model_; a null
// permission turns controlChosen into a no-op.
void macSupportWindow::fill(std::unique_ptr<agentui::Drophelp> model, input::Permission* permission) {
  model_ = std::move(model);
  permission_ = permission;
}

base::Result<agentui::Consent> macSupportWindow::Ask(const base::Context& ctx, const std::string& who,
                                                     const std::string& detail) {
  base::Result<agentui::Consent> answer = model_->Ask(ctx, who, detail);
  // A failed Ask or an answer other than Control passes through unchanged.
  if (answer.ok() && *answer == agentui::Consent::Control) controlChosen();
  return answer;
}

void macSupportWindow::Close() { model_->Close(); }

std::function<void()> macSupportWindow::Connected(const std::string& who, bool viewOnly,
                                                  std::function<void()> grant, std::function<void()> end) {
  // Captures this, so the window must outlive any grant the model may still call.
  auto granted = [this, grant = std::move(grant)] {
    grant();
    controlChosen();
  };
  return model_->Connected(who, viewOnly, granted, std::move(end));
}

void macSupportWindow::Recording(const std::string& who, bool on) { model_->Recording(who, on); }

void macSupportWindow::SetKivID(const std::string& id) { model_->SetKivID(id); }

void macSupportWindow::SetState(const std::string& sentence) { model_->SetState(sentence); }

void macSupportWindow::SetRelayState(const std::string& server, bool connected, const std::string& problem) {
  model_->SetRelayState(server, connected, problem);
}

void macSupportWindow::controlChosen() {
  if (permission_) agent::controlChosen(*model_, *permission_);
}

// The session ender shares the record's clock.
dropHelp::dropHelp(std::function<void()> quitFn, base::Clock& clock)
    : quit(std::move(quitFn)), clock_(clock), ender_(clock) {}

// Stops a pending relay-ordered quit so it cannot fire once the record is gone.
dropHelp::~dropHelp() { quitTimer_.Stop(); }

// The CAs are parsed before the lock is taken, and the group and its CAs are replaced together, so
// admit never reads a group paired with another group's CAs.
void dropHelp::storeGroup(const relay::Group& group) {
  std::vector<net::Certificate> cas = relay::ParseCAs(group.CAs);
  std::lock_guard lock(mu_);
  group_ = group;
  cas_ = std::move(cas);
}

relay::GroupGeneration dropHelp::generation() {
  std::lock_guard lock(mu_);
  return {group_.GroupID, group_.Generation};
}

void dropHelp::relayEnded(const std::string& relaySession) {
  // An empty relay session ID means the admin ended the wait itself rather than one session.
  if (relaySession.empty()) {
    base::Log("[DROPHELP] a relay admin ended the wait; quitting");
    {
      std::lock_guard lock(mu_);
      // The sentence below stays on screen for kEndedWaitQuit before quit runs.
      quitTimer_ = clock_.AfterFunc(kEndedWaitQuit, quit);
    }
    ui->SetState(std::string(kRelayAdminEndedWait));
    return;
  }
  // The sessions are copied under the lock and ended outside it, so ending one never holds mu_.
  std::vector<std::shared_ptr<transport::Session>> sessions;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, s] : active_) sessions.push_back(s);
  }
  // The sentence appears only when at least one live session matched the relay session ID.
  if (endRelayed(ender_, sessions, relaySession) > 0) ui->SetState(std::string(kEndedByRelayAdmin));
}

// Connected wins over any problem; with connected false, an empty problem means still trying, and
// a problem "timeout" gives "Cannot reach the support server; trying again. (timeout)".
std::string dropHelpState(bool connected, const std::string& problem) {
  if (connected) return "Ready. Your supporter can connect now; you will be asked first.";
  if (problem.empty()) return "Connecting to the support server…";
  return "Cannot reach the support server; trying again. (" + problem + ")";
}

void showRelayState(supportWindow& window, const std::string& relayHost, const relay::AgentState& state) {
  // A cross-cast from supportWindow: macSupportWindow implements both interfaces and gets the
  // relay line, and any other window gets a state sentence.
  if (auto* lined = dynamic_cast<relayStateWindow*>(&window)) {
    lined->SetRelayState(relayHost, state.Connected, state.Error);
    return;
  }
  window.SetState(dropHelpState(state.Connected, state.Error));
}

base::Result<std::shared_ptr<dropHelp>> startDrophelp(const base::Context& ctx, std::function<void()> quit,
                                                      const transport::Server& server, const std::string& name,
                                                      const std::string& relayString, const windowMaker& maker,
                                                      base::Clock& clock) {
  base::Result<relay::AgentString> parsed = relay::ParseAgentString(relayString);
  if (!parsed.ok()) return base::Error::Wrap(parsed.error(), "built-in relay string");
  // Without a TLS identity the record is never made and no agent starts.
  if (!server.TLS) return base::Error("drophelp: no TLS identity");
  KIV_ASSIGN_OR_RETURN(relay::Identity identity, relay::IdentityOf(server.TLS->certificate));

  auto d = std::make_shared<dropHelp>(std::move(quit), clock);
  // The window is set before the agent starts, so callbacks that use live->ui find it.
  KIV_ASSIGN_OR_RETURN(d->ui, maker(*d));

  relay::AgentConfig config;
  config.Endpoint = parsed->endpoint;
  config.Identity = std::move(identity);
  config.Name = name;
  config.Enroll = [token = parsed->token] { return token; };
  const std::string kivID = server.Hello.KivID;
  // The profile is collected anew each time the agent asks for the system description.
  config.System = [kivID] { return relay::SystemFromProfile(kivID, profile::Collect(buildinfo::Release())); };
  // The callbacks hold the record, and with it the window, weakly: the
  // relay login may outlive the serving step by the wait for its close.
  std::weak_ptr<dropHelp> weak = d;
  config.Group = [weak](const relay::Group& group) {
    if (auto live = weak.lock()) live->storeGroup(group);
  };
  config.Generation = [weak]() -> relay::GroupGeneration {
    auto live = weak.lock();
    return live ? live->generation() : relay::GroupGeneration{};
  };
  config.Admit = [weak](const relay::Open& request) -> base::Error {
    auto live = weak.lock();
    return live ? live->admitAnnounced(request) : relay::ErrNotTrusted();
  };
  config.KivID = [weak](const std::string& id) {
    if (auto live = weak.lock()) live->ui->SetKivID(id);
  };
  config.End = [weak](const std::string& relaySession) {
    if (auto live = weak.lock()) live->relayEnded(relaySession);
  };
  config.State = [weak, host = parsed->endpoint.Host](const relay::AgentState& state) {
    if (auto live = weak.lock()) showRelayState(*live->ui, host, state);
  };
  config.Logf = [](std::string_view line) { base::Log(line); };
  config.Rest = kRelayRest;

  auto agent = std::make_shared<relay::Agent>(std::move(config));
  // The listener is taken before the run starts, so serve can use it as soon as this returns.
  d->listener = agent->Listener();
  // On the process's pool: a login still closing when Drophelp ends keeps
  // its thread, and the process's exit ends it.
  base::RunOnPool([agent, done = d->relayDone, ctx] {
    agent->Run(ctx);
    done->Set();
  });
  return d;
}

base::Error serveDrophelp(const base::Context& ctx, std::function<void()> quit, const std::string& host,
                          const transport::Server& server, networkConfig settings) {
  // Requires settings.dropHelpMode to be set; serveWithTemplate points it at the caller's run.
  const dropHelpRun& run = *settings.dropHelpMode;
  auto window = std::make_shared<macSupportWindow>();
  input::Permission* permission = settings.permission;
  // The window is filled only when startDrophelp calls the maker, so window->model() below is
  // valid only after that call succeeded.
  windowMaker maker = [window, quit, permission](dropHelp&) -> base::Result<std::shared_ptr<supportWindow>> {
    window->fill(agentui::StartDrophelp(quit, [](const std::string& line) { base::Log(line); }), permission);
    return std::shared_ptr<supportWindow>(window);
  };
  KIV_ASSIGN_OR_RETURN(std::shared_ptr<dropHelp> d,
                       startDrophelp(ctx, quit, server, host, run.relay, maker, *run.clock));

  agentui::Drophelp& model = window->model();
  agentui::DrophelpActions actions;
  actions.AskScreen = screenAction(model);
  actions.AskAccessibility = accessibilityAction(model);
  // The Reopen action is offered only when the process runs from an app bundle.
  if (std::string bundle = appBundle(); !bundle.empty()) actions.Reopen = reopenAction(bundle, quit, run.opener);
  model.SetActions(std::move(actions));

  base::TaskGroup tasks;
  if (permission) {
    // The watch holds a reference to the model; tasks.Wait below keeps it from outliving the
    // window.
    tasks.Go([ctx, &model, permission, clock = run.clock] { watchPermissions(ctx, model, *permission, *clock); });
  }
  std::unique_ptr<kivsync::Hub> syncHub = macSyncHub();
  // settings.sync points into syncHub, which lives until this function returns, past the end of
  // serve.
  settings.sync = syncHub.get();
  // Blocks until ctx ends, then waits a bounded time for the relay login.
  base::Error err = d->serve(ctx, streamSession, server, settings);
  window->Close();
  // The watch ends with the serving context, which quit ends.
  quit();
  // Waiting after quit lets the permission watch see its context end.
  tasks.Wait();
  return err;
}

base::Result<std::string> dropHelpDirectory() {
  KIV_ASSIGN_OR_RETURN(std::string dir, identityDirectory());
  dir += "/Drophelp";
  // A failure to make the folder fails the whole run before anything is served.
  KIV_RETURN_IF_ERROR(base::MakeDirs(dir));
  return dir;
}

base::Result<std::string> dropHelpLogs() {
  KIV_ASSIGN_OR_RETURN(std::string home, base::HomeDir());
  std::string dir = home + "/Library/Logs/KivRemote";
  KIV_RETURN_IF_ERROR(base::MakeDirs(dir));
  return dir;
}

namespace {

base::Error serveWithTemplate(const dropHelpRun& run, const std::string& identity) {
  base::Logf("[DROPHELP] starting build={} pid={} home={}", buildinfo::SummaryLine(), getpid(), identity);
  std::unique_ptr<macsettings::Store> store = macsettings::Fixed();
  std::unique_ptr<agentui::Status> status = agentui::NewStatus();
  networkConfig config;
  config.port = 0;
  config.fps = 60;
  config.bitrate = 7000;
  config.noTLS = false;
  config.settings = store.get();
  config.status = status.get();
  config.dropHelp = true;
  // run is held by address, so it must outlive serve; runDrophelp's caller keeps it.
  config.dropHelpMode = &run;
  return serve(config);
}

}  // namespace

base::Error runDrophelp(const dropHelpRun& run) {
  KIV_ASSIGN_OR_RETURN(std::string identity, dropHelpDirectory());
  KIV_ASSIGN_OR_RETURN(std::string logs, dropHelpLogs());
  // An error from any of the three steps above returns before serving starts.
  KIV_RETURN_IF_ERROR(base::SetLogFile(logs + "/drophelp.log"));
  base::Error err = serveWithTemplate(run, identity);
  base::Logf("[DROPHELP] ended: {}", err);
  // Logging stops only after the end line is written.
  base::SetLogDiscard();
  return err;
}

void runDrophelpApp(const std::string& relay, const std::string& opener) {
  if (!kiv_dh_prepare()) {
    base::Log("[DROPHELP] no GUI session; Drophelp needs a person at the Mac");
    // _exit skips stdio's exit-time flushing, hence the explicit flush before it.
    std::fflush(nullptr);
    _exit(1);
  }
  dropHelpRun run;
  run.relay = relay;
  run.opener = opener;
  // The window's loop keeps the main thread and never ends, so the end of
  // the logic is the end of the process.
  std::thread logic([run] {
    base::Error err = runDrophelp(run);
    int status = err ? 1 : 0;
    if (err) base::Log(err.Text());
    std::fflush(nullptr);
    _exit(status);
  });
  kiv_dh_run();
  // Reached only if the window loop returns.
  _exit(0);
}

}  // namespace kiv::agent
