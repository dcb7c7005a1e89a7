/*
 * Starts the agent process. agentMain first hands the process to other roles: the shell leader or
 * lifeline, the permission probe, the Drophelp app, a one-operand command or the LaunchAgent. Only
 * then does it start the agent. run parses the flags, opens the settings and applies command-line
 * overrides, then builds the request prompts, relay mode, post-it book and menu bar, and serves
 * until it stops. In a GUI session, run works on its own thread while the main thread keeps the
 * menu-bar loop, and that thread ends the process with the agent's exit status.
 */
#include "agent/run.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>

#include "agent/drophelp_mode.h"
#include "agent/flags.h"
#include "agent/host.h"
#include "agent/launch_agent.h"
#include "agent/login_item.h"
#include "agent/option_labels.h"
#include "agent/permission_check.h"
#include "agent/postit_book.h"
#include "agent/relay_config.h"
#include "agent/relay_mode.h"
#include "agent/serve.h"
#include "agent/usage.h"
#include "agentui/menu_bar.h"
#include "agentui/notice.h"
#include "agentui/postit_panel.h"
#include "agentui/request_panel.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "buildinfo/buildinfo.h"
#include "capture/capture.h"
#include "capture/native.h"
#include "macsettings/settings.h"
#include "shell/tree.h"

namespace kiv::agent {
namespace {

// The permission report: the Screen Recording state and the main display.
base::Error permissionReport() {
  std::printf("screen recording permitted: %s\n", kiv_sck_preflight() ? "true" : "false");
  // Flushed before describe, so this line is printed even when reading the display fails.
  std::fflush(stdout);
  capture::Display d;
  KIV_RETURN_IF_ERROR(capture::describe(0, &d));
  using base::gofmt::Float;
  // Formats the fields in the order listed as one record line.
  std::string record = base::gofmt::Record({
      {"ID", std::to_string(d.ID)},
      {"Left", Float(d.Left)},
      {"Top", Float(d.Top)},
      {"PointsWidth", std::to_string(d.PointsWidth)},
      {"PointsHeight", std::to_string(d.PointsHeight)},
      {"Scale", Float(d.Scale)},
      {"ModeWidth", std::to_string(d.ModeWidth)},
      {"ModeHeight", std::to_string(d.ModeHeight)},
      {"Rotation", std::to_string(d.Rotation)},
      {"RefreshHz", Float(d.RefreshHz)},
      {"Width", std::to_string(d.Width)},
      {"Height", std::to_string(d.Height)},
  });
  std::printf("main display: %s\n", record.c_str());
  std::fflush(stdout);
  return {};
}

// The overrides the command line set; a flag given with its default counts.
macsettings::Overrides overridesOf(const Flags& flags) {
  macsettings::Overrides o;
  // Only flags given on the command line become overrides; the clipboard flag is inverted, so a
  // given no-clipboard flag yields TextClipboard false.
  if (flags.shellSet) o.Shell = flags.shell;
  if (flags.noClipboardSet) o.TextClipboard = !flags.noClipboard;
  return o;
}

base::Error runCommand(const std::string& word, const std::string& operand) {
  // Any other word falls through to the login-item command, so callers must check isCommand first,
  // as agentMain does.
  if (word == "home-join") return joinHomeAgent(operand);
  if (word == "relay-config") return deployRelayFile(operand);
  return loginItemCommand(operand);
}

bool isCommand(const std::string& word) {
  return word == "home-join" || word == "relay-config" || word == "login-item";
}

}  // namespace

base::Error run(agentui::Status& status, bool menuBar, const std::vector<std::string>& args) {
  ParsedFlags parsed = parseFlags(args);
  if (parsed.outcome == ParsedFlags::Outcome::Help) {
    std::fputs(UsageText().c_str(), stderr);
    std::exit(0);
  }
  if (parsed.outcome == ParsedFlags::Outcome::Invalid) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), UsageText().c_str());
    std::exit(2);
  }
  const Flags& flags = parsed.flags;
  // The report runs before checkFlags, so it works even with flags that check would refuse.
  if (flags.permission) return permissionReport();
  if (std::string bad = checkFlags(flags); !bad.empty()) return base::Error(bad);
  base::Logf("[AGENT] starting build={} pid={} port={}", buildinfo::SummaryLine(), getpid(),
             flags.port);
  KIV_ASSIGN_OR_RETURN(std::string dir, identityDirectory());

  macsettings::Opened opened = macsettings::Open(dir + "/settings.json");
  // A settings error is only logged, and the run continues with the returned store.
  if (opened.err) base::Logf("[SETTINGS] {}", opened.err);
  macsettings::Store& store = *opened.store;
  macsettings::Overrides overrides = overridesOf(flags);
  if (overrides.Shell || overrides.TextClipboard) {
    store.Override(overrides);
    macsettings::Settings now = store.Snapshot();
    base::Logf("[SETTINGS] command line overrides for this launch: text clipboard={} shell={}",
               now.TextClipboard, now.Shell);
  }
  // Reads the setting at each call, so a later change to Do Not Disturb applies to later requests.
  auto doNotDisturb = [&store] { return store.Snapshot().DoNotDisturb; };
  std::unique_ptr<agentui::Requests> requests = menuBar ? agentui::MenuBarRequests(doNotDisturb)
                                                        : agentui::NewRequests(doNotDisturb);
  std::unique_ptr<macRelay> relay = openMacRelay(agentui::Notice);
  // Like the relay mode, the book lives as long as the serving loop.
  std::shared_ptr<postit::Book> postit = openPostit();
  // Declared before the menu bar, whose loops forward to it, so it ends after them.
  std::unique_ptr<agentui::macPostit> postitPanel;
  // The panel needs both a menu bar and a book, since openPostit may answer none.
  if (menuBar && postit) postitPanel = agentui::ShowPostit(postit);
  std::unique_ptr<agentui::MenuBar> menu;
  if (menuBar) {
    menu = agentui::ShowStatus(status, store, *requests, "Build " + buildinfo::SummaryLine(),
                               base::SystemClock(), relay.get());
  }

  // config keeps pointers to the store, status, prompts and relay mode; these locals outlive
  // serve, which blocks until the agent stops.
  networkConfig config;
  config.port = static_cast<int>(flags.port);
  config.fps = static_cast<uint32_t>(flags.fps);
  config.bitrate = static_cast<uint32_t>(flags.bitrate);
  config.codec = flags.codec;
  config.noTLS = flags.debugNoTLS;
  config.settings = &store;
  config.status = &status;
  config.requests = requests.get();
  config.relay = relay.get();
  config.postit = postit;
  KIV_RETURN_IF_ERROR(serve(config));
  base::Log("[AGENT] stopped cleanly");
  return {};
}

int exitStatus(const base::Error& err) {
  if (!err) return 0;
  base::Log(err.Text());
  return 1;
}

int agentMain(int argc, char** argv, const builtIn& fixed) {
  useOptionLabels();
  // The leader passes its environment on to the shell untouched and runs
  // before any log line or thread; so does a command's lifeline.
  if (argc > 1 && std::string_view(argv[1]) == shell::kLeaderArg) return shell::RunLeader(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == shell::kLifelineArg) return shell::RunLifeline(argc, argv);
  // Overwrite 0 keeps a value already set in the environment.
  setenv("AVAHI_COMPAT_NOWARN", "1", 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The probe runs only when its argument is the sole one.
  if (args.size() == 1 && args[0] == kPermissionCheckArg) {
    runPermissionCheck();
    return 0;
  }
  if (!fixed.relay.empty()) runDrophelpApp(fixed.relay, fixed.opener);
  logToFile();
  // Commands take exactly one operand; any other count goes on to the hand-over and the agent.
  if (args.size() == 2 && isCommand(args[0])) return exitStatus(runCommand(args[0], args[1]));
  if (handOverToLaunchAgent(!args.empty(), fixed.launchctl)) return 0;
  std::unique_ptr<agentui::Status> status = agentui::NewStatus();
  if (agentui::PrepareMenuBar()) {
    // The menu bar keeps the main thread and its loop never ends, so the end
    // of the agent's run is the end of the process.
    std::thread logic([&status, &args] {
      const int code = exitStatus(run(*status, true, args));
      std::fflush(nullptr);
      _exit(code);
    });
    agentui::RunMenuBar();
  }
  // Reached only when no menu bar could be prepared; the agent then runs on this thread.
  base::Log("[STATUS] no GUI session: no menu-bar item");
  return exitStatus(run(*status, false, args));
}

}  // namespace kiv::agent
