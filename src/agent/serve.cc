#include "agent/serve.h"
#include "agent/sync_hub.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <span>
#include <thread>

#include "agent/drophelp_mode.h"
#include "agent/host.h"
#include "agent/permission_check.h"
#include "agent/shell_session.h"
#include "agent/signal_context.h"
#include "agent/still_session.h"
#include "agent/stream_session.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/wait.h"
#include "buildinfo/buildinfo.h"
#include "capture/capture.h"
#include "capture/native.h"
#include "clipboard/pasteboard.h"
#include "discovery/registration.h"
#include "homegroup/membership.h"
#include "input/native.h"
#include "net/tcp.h"
#include "overlay/exclusion.h"
#include "profile/start_profile.h"
#include "proto/shell.h"
#include "relay/ai_grant.h"
#include "transport/identity.h"
#include "transport/server.h"

namespace kiv::agent {

namespace {

using base::gofmt::Quote;

constexpr auto kStopWait = std::chrono::seconds(2);
constexpr auto kDiscoveryCleanup = std::chrono::seconds(6);
constexpr auto kClipboardPoll = std::chrono::milliseconds(250);
constexpr const char* kHomeMembershipFile = "home-agent.json";

std::vector<proto::Codec> codecList(const std::string& codec) {
  if (codec == "hevc") return {proto::Codec::HEVC};
  if (codec == "h264") return {proto::Codec::H264};
  return {proto::Codec::HEVC, proto::Codec::H264};
}

enum class Membership { None, Present, Unknown };

Membership membership(const std::string& dir) {
  struct stat st;
  std::string path = dir + "/" + kHomeMembershipFile;
  if (stat(path.c_str(), &st) == 0) return Membership::Present;
  return errno == ENOENT ? Membership::None : Membership::Unknown;
}

// What the serving loop keeps for the length of serve and hands to each
// session handler.
struct serving {
  networkConfig config;
  const sessionKinds& kinds;
  std::string host;
  liveSessions live;
};

void disconnectAtMac(const std::weak_ptr<transport::Session>& weak) {
  std::shared_ptr<transport::Session> session = weak.lock();
  if (!session) return;
  base::Logf("[STATUS] disconnect requested at the Mac session={}",
             base::gofmt::Hex(std::span<const uint8_t>(session->ID)));
  const std::string text = "Disconnected by the remote user.";
  (void)session->Video->Send(proto::Status{2, text});
  (void)session->Control->Send(proto::Status{2, text});
  session->Close();
}

}  // namespace

void handleSession(const networkConfig& config, const sessionKinds& kinds, liveSessions& live,
                   const std::shared_ptr<transport::Session>& session) {
  std::function<void()> remove = live.add(session);
  std::function<void()> untrack;
  if (config.relay) untrack = config.relay->track(session);
  const std::string address = session->Video->Conn->RemoteAddr();
  base::Logf("[SESSION] connected client={} user={} viewer={} address={} session={}",
             Quote(session->ClientHello.Hostname), Quote(session->ClientHello.Username),
             Quote(session->ViewerEmail), address,
             base::gofmt::Hex(std::span<const uint8_t>(session->ID)));
  proto::Hello label = session->ClientHello;
  if (session->AI) {
    label.Username = session->AI->Name + " (AI) for " + session->AI->ParentName;
    label.Hostname.clear();
  }
  agentui::Status* status = config.status;
  std::weak_ptr<transport::Session> weak = session;
  uint64_t serial = status->ConnectedSession(address, [weak] { disconnectAtMac(weak); }, label);
  networkConfig copy = config;
  copy.recording = [status, serial](bool on) { status->SetRecording(serial, on); };
  switch (session->ClientHello.Kind) {
    case proto::SessionKind::Shell:
      (void)kinds.shell(session, copy);
      break;
    case proto::SessionKind::Still:
      (void)kinds.still(session, copy);
      break;
    default: {
      std::function<void()> stopProfile = profile::StartProfile(
          *session, buildinfo::Release() + " · " + buildinfo::Summary());
      if (base::Error err = kinds.screen(session, copy)) {
        base::Logf("[SESSION] ended: {}", err);
      } else {
        base::Log("[SESSION] ended");
      }
      stopProfile();
      break;
    }
  }
  status->Ended(serial);
  if (untrack) untrack();
  remove();
}

namespace {

// Step 7: Screen Recording is checked and, when missing, asked for once.
void checkScreenRecording(const networkConfig& config) {
  if (kiv_sck_preflight()) {
    base::Log("[PERMISSION] Screen Recording granted");
    return;
  }
  bool now = kiv_sck_request() != 0;
  base::Logf("[PERMISSION] Screen Recording not granted; asked macOS (granted now={}). {}", now,
             config.screenPermissionText());
}

// Step 9: the input state the listen log shows.
std::string checkAccessibility(const networkConfig& config, input::MacBackend& backend) {
  if (backend.Trusted()) {
    base::Log("[PERMISSION] Accessibility granted");
    return "input";
  }
  bool now = kiv_in_request() != 0;
  base::Logf("[PERMISSION] Accessibility not granted; asked macOS (granted now={}). {}", now,
             config.accessibilityText());
  return "input blocked until Accessibility is granted";
}

// The DNS-SD task of step 15; done is set when it ends.
void advertise(const base::Context& ctx, discovery::Service service, base::Event& done) {
  uint16_t port = service.Port;
  base::Result<std::unique_ptr<discovery::Registration>> reg = discovery::Register(ctx, service);
  if (!reg.ok()) {
    if (!ctx.Err()) {
      base::Logf("[DISCOVERY] unavailable; manual addressing works: {}", reg.error());
    }
    done.Set();
    return;
  }
  base::Logf("[DISCOVERY] registered {}._kivremote._tcp.local port={}", (*reg)->Name(), port);
  (void)ctx.WaitDone();
  if (base::Error err = (*reg)->Close()) {
    base::Logf("[DISCOVERY] deregistration: {}", err);
  } else {
    base::Log("[DISCOVERY] deregistered");
  }
  done.Set();
}

// Step 18: listen cycles until the base context ends or serving fails.
base::Error listenCycles(serving& s, const base::Context& baseCtx, const transport::Server& server,
                         const std::string& kivID, const std::string& inputState,
                         const macsettings::Settings& shown) {
  const networkConfig& cfg = s.config;
  for (;;) {
    auto [cycleCtx, cycleCancel] = base::WithCancel(baseCtx);
    base::Result<std::unique_ptr<net::TcpListener>> lan =
        net::Listen(static_cast<uint16_t>(cfg.port));
    if (!lan.ok()) {
      cycleCancel();
      return lan.error();
    }
    std::optional<macRelay::Rule> rule;
    if (cfg.relay) {
      base::Result<macRelay::Rule> decided =
          cfg.relay->rule(cycleCtx, **lan, s.host, kivID, cfg.noTLS, server);
      if (!decided.ok()) {
        cycleCancel();
        (void)(*lan)->Close();
        if (waitRelay(baseCtx, *cfg.relay)) continue;
        return {};
      }
      rule = std::move(*decided);
    } else {
      rule = macRelay::Rule{lan->get(), false, server, nullptr};
    }
    base::Logf(
        "[LISTEN] address={} TLS1.3={} KivID={} host={} relay={}; {} sessions; {}; text "
        "clipboard={} shell={} do not disturb={}",
        rule->listener->Addr(), !cfg.noTLS, kivID, Quote(s.host), rule->relay,
        rule->server.MaxSessions, inputState, shown.TextClipboard, shown.Shell, shown.DoNotDisturb);
    base::Queue<base::Error> result(1);
    std::thread serveTask([&] {
      base::Error err = rule->server.Serve(
          cycleCtx, *rule->listener,
          [&s](const std::shared_ptr<transport::Session>& session) {
            handleSession(s.config, s.kinds, s.live, session);
          });
      result.TryPush(err);
    });
    std::optional<base::Error> served;
    base::Signal never;
    base::Signal& reload = cfg.relay ? cfg.relay->reload() : never;
    if (base::Wait(result.Receive(&served), reload) == 0) {
      cycleCancel();
      serveTask.join();
      (void)(*lan)->Close();
      return served.value_or(base::Error());
    }
    base::Log("[RELAY] settings changed; the server starts again");
    s.live.stop("The relay settings of " + s.host + " changed. Reconnecting…");
    cycleCancel();
    (void)(*lan)->Close();
    serveTask.join();
  }
}

// The agent-wide input and clipboard objects of serve.
struct agentInput {
  std::unique_ptr<input::MacBackend> backend;
  std::unique_ptr<input::Hub> hub;
  std::unique_ptr<input::Permission> permission;
  std::unique_ptr<clipboard::Watcher> watcher;

  void fill(networkConfig& config) const {
    config.backend = backend.get();
    config.hub = hub.get();
    config.permission = permission.get();
    config.clipboard = watcher.get();
  }
};

agentInput makeInput() {
  agentInput in;
  in.backend = input::NewMacBackend();
  in.backend->SetUnmapped(
      [](uint16_t vk) { base::Logf("[INPUT] no Mac key for VK 0x{:02x}; ignored", vk); });
  in.hub = std::make_unique<input::Hub>(*in.backend);
  input::Hub* hub = in.hub.get();
  in.permission =
      input::NewPermission(*in.backend, [hub] { return hub->Reset(); }, childPermissionCheck);
  in.watcher =
      clipboard::NewWatcher(std::make_unique<clipboard::General>(), kClipboardPoll, nullptr);
  return in;
}

// The Drophelp edition of serve: its own identity, always TLS with a
// client certificate asked of every viewer, no home group, Accessibility
// asked for only once control is allowed, and no listener of its own: the
// relay's come from serveDrophelp, which serves until signals or its stop
// function end the serving context.
base::Error serveDropHelpEdition(serving& s, const base::Context& signals, transport::Server& server) {
  KIV_ASSIGN_OR_RETURN(std::string dir, dropHelpDirectory());
  KIV_ASSIGN_OR_RETURN(net::TlsServerConfig tls, transport::AgentTLS(dir, s.host));
  KIV_ASSIGN_OR_RETURN(std::string kivID, transport::KivID(tls));
  tls.clientAuth = net::ClientAuth::kRequest;
  server.Hello.KivID = kivID;
  server.TLS = std::move(tls);
  s.config.noTLS = false;

  checkScreenRecording(s.config);
  agentInput input = makeInput();
  if (input.backend->Trusted()) {
    base::Log("[PERMISSION] Accessibility granted");
  } else {
    base::Log("[PERMISSION] Accessibility not granted; Drophelp asks when control is allowed");
  }
  macScreens screens;
  input.fill(s.config);
  s.config.screens = &screens;
  s.config.status->SetListening(kivID, true);

  auto [ctx, stop] = base::WithCancel(signals);
  base::Error err = serveDrophelp(ctx, stop, s.host, server, s.config);
  stop();
  return err;
}

}  // namespace

std::string networkConfig::screenPermissionText() const {
  if (dropHelp) {
    return "Screen Recording permission is missing on the Mac: the person at the Mac allows Kiv "
           "Remote Drophelp in System Settings > Privacy & Security > Screen & System Audio "
           "Recording and opens Drophelp again.";
  }
  return "Screen Recording permission is missing on the Mac: allow Kiv Remote Agent "
         "(kiv-remote-agent) in System Settings > Privacy & Security > Screen & System Audio "
         "Recording, then restart the agent.";
}

std::string networkConfig::accessibilityText() const {
  if (dropHelp) {
    return "Control is not possible yet: the person at the Mac allows Kiv Remote Drophelp in "
           "System Settings > Privacy & Security > Accessibility (Device Control and Data Access "
           "on macOS 27). The picture goes on meanwhile.";
  }
  return "Input permission missing on the Mac: allow Kiv Remote Agent (kiv-remote-agent) in "
         "System Settings > Privacy & Security > Device Control and Data Access (Accessibility "
         "on older macOS).";
}

bool networkConfig::syncAllowed(const transport::Session& session) const {
  return !dropHelp || !session.ViewOnly();
}

sessionKinds defaultSessionKinds() {
  return {
      streamSession,
      [](const std::shared_ptr<transport::Session>& session, const networkConfig&) {
        shellSession(session);
        return base::Error();
      },
      [](const std::shared_ptr<transport::Session>& session, const networkConfig& config) {
        stillSession(session, config);
        return base::Error();
      },
  };
}

liveSessions::~liveSessions() { notices_.Wait(); }

std::function<void()> liveSessions::add(const std::shared_ptr<transport::Session>& session) {
  std::lock_guard lock(mu_);
  int number = ++last_;
  sessions_[number] = session;
  return [this, number] {
    std::lock_guard inner(mu_);
    sessions_.erase(number);
  };
}

void liveSessions::stop(const std::string& text) {
  std::vector<std::shared_ptr<transport::Session>> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [number, session] : sessions_) list.push_back(session);
  }
  if (list.empty()) return;
  auto told = std::make_shared<base::WaitGroup>();
  told->Add(static_cast<int>(list.size()));
  for (const std::shared_ptr<transport::Session>& session : list) {
    notices_.Go([session, text, told] {
      if (session->ClientHello.Kind == proto::SessionKind::Shell) {
        (void)session->Video->Send(proto::ShellExit{0, text});
      } else {
        (void)session->Video->Send(proto::Status{4, text});
        (void)session->Control->Send(proto::Status{4, text});
      }
      told->Done();
    });
  }
  if (base::Wait(*told, base::After(base::SystemClock(), kStopWait)) == 0) {
    base::Logf("[STOP] told {} viewer(s): {}", list.size(), text);
  } else {
    base::Logf("[STOP] not every viewer took the stop message within {}",
               base::gofmt::Duration(kStopWait));
  }
}

base::Error checkHello(const macsettings::Store& settings, const proto::Hello& hello) {
  if (static_cast<int>(hello.Kind) > 2) return base::Error("invalid session kind");
  if (hello.Kind == proto::SessionKind::Shell && !settings.Snapshot().Shell) {
    return base::Error("Shell access is disabled on this computer.");
  }
  return {};
}

base::Error serve(networkConfig config, const sessionKinds& kinds) {
  SignalContext signals;
  serving s{config, kinds, agentHostname(), {}};
  transport::Server server;
  server.MaxSessions = 4;
  server.Hello.Hostname = s.host;
  server.Hello.Username = agentUsername();
  server.Hello.Codecs = codecList(config.codec);
  overlay::excludeHook = capture::ExcludeWindows;
  if (agentui::Requests* requests = config.requests; requests && !config.dropHelp) {
    server.Authorize = [requests](const base::Context& ctx, const proto::Hello& hello,
                                  const std::string& address, bool authenticated) {
      return requests->Authorize(ctx, hello, address, authenticated);
    };
  }
  macsettings::Store* store = config.settings;
  server.CheckHello = [store](const base::Context&, const proto::Hello& hello) {
    return checkHello(*store, hello);
  };
  if (config.dropHelp) return serveDropHelpEdition(s, signals.Context(), server);

  KIV_ASSIGN_OR_RETURN(std::string dir, identityDirectory());
  std::string kivID;
  std::shared_ptr<const homegroup::Identity> home;
  if (!config.noTLS) {
    KIV_ASSIGN_OR_RETURN(net::TlsServerConfig tls, transport::AgentTLS(dir, s.host));
    KIV_ASSIGN_OR_RETURN(kivID, transport::KivID(tls));
    server.Hello.KivID = kivID;
    KIV_ASSIGN_OR_RETURN(home, homegroup::Load(dir, kHomeMembershipFile, net::kOidServerAuth,
                                               base::WallNow(), tls.certificate));
    server.HomeGroup = home;
    server.TLS = std::move(tls);
  } else if (membership(dir) != Membership::None) {
    return base::Error("Home network mode requires TLS.");
  }

  checkScreenRecording(config);
  agentInput input = makeInput();
  std::string inputState = checkAccessibility(config, *input.backend);
  macScreens screens;
  input.fill(s.config);
  s.config.screens = &screens;
  std::unique_ptr<kivsync::Hub> syncHub = macSyncHub();
  s.config.sync = syncHub.get();

  macsettings::Settings shown = store->Snapshot();
  config.status->SetListening(kivID, !config.noTLS);

  auto [dnsCtx, dnsCancel] = base::WithCancel(signals.Context());
  // Shared with the task, which may outlive this function (below).
  auto dnsDone = std::make_shared<base::Event>();
  discovery::Service service;
  service.Instance = s.host;
  service.HostName = s.host;
  service.UserName = server.Hello.Username;
  service.Version = buildinfo::Release();
  service.KivID = kivID;
  if (home) service.HomeGroup = home->ID();
  service.Description = server.Hello.Description;
  service.Port = static_cast<uint16_t>(config.port);
  std::thread dnsTask([ctx = dnsCtx, service, dnsDone] { advertise(ctx, service, *dnsDone); });

  auto [baseCtx, baseCancel] = base::WithCancel(base::Context::Background());
  const std::string stopText = "Kiv Remote was stopped on " + s.host + ".";
  std::thread stopTask([&, sigCtx = signals.Context(), ctx = baseCtx, cancel = baseCancel] {
    if (base::Wait(sigCtx.Done(), ctx.Done()) != 0) return;
    base::Log("[STOP] agent stopping");
    s.live.stop(stopText);
    cancel();
  });

  base::Error err = listenCycles(s, baseCtx, server, kivID, inputState, shown);

  baseCancel();
  stopTask.join();
  dnsCancel();
  if (base::Wait(*dnsDone, base::After(base::SystemClock(), kDiscoveryCleanup)) != 0) {
    base::Log("[DISCOVERY] cleanup deadline; process exit unregisters service");
    // The task is stuck in the system's DNS-SD service, which nothing here
    // can interrupt; joining it would hold the stop for ever. It owns what
    // it uses, and the process's exit ends it, so it is kept, never joined.
    static auto* stuck = new std::vector<std::thread>;
    stuck->push_back(std::move(dnsTask));
  } else {
    dnsTask.join();
  }
  return err;
}

}  // namespace kiv::agent
