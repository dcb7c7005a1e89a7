// A shell session with the built agent as the test user: a viewer over TLS
// opens the login shell, runs a command and leaves with a status; an agent
// killed outright leaves none of the processes of a terminal session, nor of
// an AI viewer's command or script; as root the agent refuses.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "agent_process.h"
#include "ai_viewer.h"
#include "proto/message.h"
#include "shell/test_user.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kAgent = KIV_AGENT_BINARY;
// Bounds that only turn a fault into a failure instead of a hang: far beyond
// what the agent under the sanitizers takes on a loaded machine.
constexpr auto kStartBound = 60s;
constexpr auto kEndBound = 60s;

struct shellChannels {
  std::unique_ptr<testviewer::Viewer> video;
  std::unique_ptr<testviewer::Viewer> control;
};

std::unique_ptr<testviewer::Viewer> openChannel(int port, proto::ChannelRole role, uint8_t id,
                                                const testviewer::Options& options) {
  base::Result<std::unique_ptr<testviewer::Viewer>> v =
      testviewer::Viewer::Dial("127.0.0.1:" + std::to_string(port), options);
  if (!v.ok()) return nullptr;
  proto::Hello hello = testviewer::ScreenHello(testviewer::IDOf(id), role);
  hello.Kind = proto::SessionKind::Shell;
  if ((*v)->Send(hello)) return nullptr;
  base::Result<proto::Status> status = (*v)->ReadAnswer(nullptr, kStartBound);
  if (status.ok() && status->Code == 3) status = (*v)->ReadStatus(kStartBound);
  if (!status.ok() || status->Code != 0) return nullptr;
  return std::move(*v);
}

// The two channels of shell session id, as a LAN viewer or with options.
shellChannels openShell(int port, uint8_t id = 9, const testviewer::Options& options = {}) {
  return {openChannel(port, proto::ChannelRole::Video, id, options),
          openChannel(port, proto::ChannelRole::Control, id, options)};
}

// Reads the video channel, pinging on the control channel, until done holds
// for the output or the output holds part (or, with neither, until a
// ShellExit or Status ends it).
struct seen {
  std::string output;
  std::optional<proto::ShellExit> exit;
  std::optional<proto::Status> status;
};
void readUntil(shellChannels& s, const std::function<bool(const std::string&)>& done, seen* out) {
  auto until = std::chrono::steady_clock::now() + kEndBound;
  uint64_t ping = 0;
  while (std::chrono::steady_clock::now() < until) {
    (void)s.control->Send(proto::Ping{++ping, 0});
    base::Result<proto::Message> m = s.video->Read(300ms);
    if (!m.ok() && !m.error().Is(base::ErrTimeout())) return;
    if (m.ok()) {
      if (const auto* o = m->As<proto::ShellOutput>()) out->output += std::string(o->Data.text());
      if (const auto* e = m->As<proto::ShellExit>()) out->exit = *e;
      if (const auto* st = m->As<proto::Status>()) out->status = *st;
    }
    if (done && done(out->output)) return;
    if (out->exit || out->status) return;
  }
}
void readUntil(shellChannels& s, const std::string& part, seen* out) {
  readUntil(
      s,
      [&part](const std::string& output) {
        return !part.empty() && output.find(part) != std::string::npos;
      },
      out);
}

// The agent as the test user with the shell allowed, listening on port.
std::unique_ptr<AgentProcess> startAgent(const std::string& home, const std::string& outputs,
                                         int port) {
  return std::make_unique<AgentProcess>(
      "/usr/bin/setpriv",
      std::vector<std::string>{"--reuid=kivtest", "--regid=kivtest", "--init-groups", "--",
                               "/usr/bin/env", "HOME=" + home, kAgent, "-port",
                               std::to_string(port), "-shell"},
      std::map<std::string, std::string>{{"HOME", home}}, outputs);
}

TEST(ShellSession, TheLoginShellAsTheTestUser) {
  KIV_REQUIRE_TEST_USER_FOR_CHILD();
  shell::testing::TestUserHome home;
  WriteSettings(home.path(), /*doNotDisturb=*/false);
  home.Hand();
  TempDir outputs;
  const int port = FreePort();
  std::unique_ptr<AgentProcess> started = startAgent(home.path(), outputs.path(), port);
  AgentProcess& agent = *started;
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ", kStartBound)) << agent.Stderr();
  shellChannels s = openShell(port);
  ASSERT_TRUE(s.video && s.control) << agent.Stderr();
  ASSERT_FALSE(s.control->Send(proto::ShellStart{80, 24}));
  base::Result<proto::Message> ready = s.video->Read(kStartBound);
  ASSERT_TRUE(ready.ok() && ready->As<proto::ShellReady>()) << agent.Stderr();
  EXPECT_EQ(ready->As<proto::ShellReady>()->User, "kivtest");
  EXPECT_EQ(ready->As<proto::ShellReady>()->Shell, "/bin/bash");
  seen got;
  ASSERT_FALSE(s.control->Send(proto::ShellInput{proto::Bytes::Copy("echo kiv-$((6*7))\r")}));
  readUntil(s, "kiv-42\r\n", &got);
  EXPECT_EQ(got.output.rfind("Kiv Remote · bash · kivtest · not elevated\r\n", 0), 0u) << got.output;
  EXPECT_THAT(got.output, HasSubstr("kiv-42\r\n"));
  ASSERT_FALSE(s.control->Send(proto::ShellInput{proto::Bytes::Copy("exit 3\r")}));
  readUntil(s, "", &got);
  ASSERT_TRUE(got.exit) << got.output << agent.Stderr();
  EXPECT_EQ(*got.exit, (proto::ShellExit{3, ""}));

  std::string transcript;
  for (const auto& e : std::filesystem::directory_iterator(
           home.path() + "/Library/Application Support/KivRemote")) {
    if (e.path().filename().string().rfind("shell-", 0) == 0) transcript = ReadFile(e.path());
  }
  EXPECT_EQ(transcript.rfind("Kiv Remote · bash · kivtest · not elevated\r\n# Kiv Remote shell transcript\r\n", 0),
            0u)
      << transcript;
  EXPECT_THAT(transcript, HasSubstr("kiv-42\r\n"));
  EXPECT_THAT(transcript, HasSubstr("exit 3"));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
  EXPECT_THAT(agent.Stderr(), HasSubstr("[SHELL] started session="));
  EXPECT_THAT(agent.Stderr(), ::testing::ContainsRegex("\\[SHELL\\] session=[0-9a-f]{32} ended\n"));
}

// The pids the shell printed as name=pid, for every name.
std::map<std::string, pid_t> printedPids(const std::string& output,
                                         const std::vector<std::string>& names) {
  std::map<std::string, pid_t> pids;
  for (const std::string& name : names) {
    std::smatch m;
    if (std::regex_search(output, m, std::regex(name + "=([0-9]+)"))) {
      pids[name] = std::stoi(m[1].str());
    }
  }
  return pids;
}

// A descriptor closed at the end of the scope.
struct closing {
  explicit closing(int f) : fd(f) {}
  closing(closing&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  closing(const closing&) = delete;
  closing& operator=(const closing&) = delete;
  ~closing() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// Waits until every descriptor reports one of events (POLLHUP always
// counts); the ones still waiting after bound.
std::vector<size_t> waitAll(std::vector<pollfd> fds, short events, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (pollfd& p : fds) p.events = events;
  for (;;) {
    std::vector<size_t> waiting;
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].fd >= 0) waiting.push_back(i);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (waiting.empty() || left.count() <= 0) return waiting;
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return waiting;
    }
    for (pollfd& p : fds) {
      if (p.fd >= 0 && p.revents != 0) p.fd = -1;
    }
  }
}

// Planted processes watched through pidfds, each named for the failure that
// reports it.
struct planted {
  // False when pid is not running.
  bool Add(std::string name, pid_t pid) {
    descriptors.emplace_back(pidfd_open(pid, 0));
    names.push_back(std::move(name) + " " + std::to_string(pid));
    ends.push_back({descriptors.back().fd, 0, 0});
    return descriptors.back().fd >= 0;
  }

  std::vector<std::string> names;
  std::vector<closing> descriptors;
  std::vector<pollfd> ends;
};

// Kills the agent outright, then expects every planted process to end, and
// every holder of the FIFO whose read end is held, within the bound.
void expectNothingOutlivesAKill(AgentProcess& agent, const planted& p, int held, const std::string& what) {
  agent.Signal(SIGKILL);
  EXPECT_EQ(agent.Wait(), 128 + SIGKILL);
  for (size_t i : waitAll(p.ends, POLLIN, kEndBound)) {
    ADD_FAILURE() << p.names[i] << " outlived the killed agent";
    (void)pidfd_send_signal(p.ends[i].fd, SIGKILL, nullptr, 0);
  }
  EXPECT_THAT(waitAll({{held, 0, 0}}, POLLIN, kEndBound), ::testing::IsEmpty())
      << "a process of " << what << " outlived the killed agent";
}

// Killed outright, the agent can end nothing: the session's leader notices
// and ends the session itself, also a background job and a process that
// left for a session of its own.
TEST(ShellSession, NothingOutlivesAKilledAgent) {
  KIV_REQUIRE_TEST_USER_FOR_CHILD();
  shell::testing::TestUserHome home;
  WriteSettings(home.path(), /*doNotDisturb=*/false);
  const std::string fifo = home.path() + "/held";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  home.Hand();
  // The session's processes hold its write end; its hang-up here says that
  // the last of them has ended, the unnamed ones included.
  closing held(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(held.fd, 0);
  TempDir outputs;
  const int port = FreePort();
  std::unique_ptr<AgentProcess> agent = startAgent(home.path(), outputs.path(), port);
  ASSERT_TRUE(agent->WaitForStderr("[LISTEN] ", kStartBound)) << agent->Stderr();
  shellChannels s = openShell(port);
  ASSERT_TRUE(s.video && s.control) << agent->Stderr();
  ASSERT_FALSE(s.control->Send(proto::ShellStart{80, 24}));
  base::Result<proto::Message> ready = s.video->Read(kStartBound);
  ASSERT_TRUE(ready.ok() && ready->As<proto::ShellReady>()) << agent->Stderr();
  const std::vector<std::string> names = {"kiv-leader", "kiv-shell", "kiv-job", "kiv-own"};
  ASSERT_FALSE(s.control->Send(proto::ShellInput{proto::Bytes::Copy(
      "exec 3>" + fifo + "; sleep 300 & echo kiv-job=$!; "
      "setsid sh -c 'echo kiv-own=$$; exec sleep 300' & echo kiv-shell=$$ kiv-leader=$PPID\r")}));
  seen got;
  readUntil(
      s, [&](const std::string& output) { return printedPids(output, names).size() == names.size(); },
      &got);
  const std::map<std::string, pid_t> pids = printedPids(got.output, names);
  ASSERT_EQ(pids.size(), names.size()) << got.output;
  planted watched;
  for (const auto& [name, pid] : pids) ASSERT_TRUE(watched.Add(name, pid)) << name << " " << pid << " is not running";
  expectNothingOutlivesAKill(*agent, watched, held.fd, "the session");
}

// Killed outright, the agent can end nothing, and a command or script has
// no leader: its lifeline notices and ends what it left, also a background
// job, one that ignores the hang-up, one that left for a session of its own
// and one that dropped the token and its parent.
TEST(ShellSession, NothingOfAnAICommandOutlivesAKilledAgent) {
  KIV_REQUIRE_TEST_USER_FOR_CHILD();
  net::TestCa ca = net::TestCa::Root("relay group").value();
  const net::TlsCertificate cert = AICertificate(ca, relay::AIGrant::Shell | relay::AIGrant::LAN);
  relaytest::FakeRelay relay(AIGroupRelay(ca, cert));
  shell::testing::TestUserHome home;
  WriteSettings(home.path(), /*doNotDisturb=*/false);
  WriteRelaySettings(home.path(), relay);
  const std::string fifo = home.path() + "/held";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  home.Hand();
  // Every process of both sessions holds the write end (descriptor 5, as a
  // script reads its body on 3); the hang-up says the last has ended.
  closing held(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(held.fd, 0);
  TempDir outputs;
  const int port = FreePort();
  std::unique_ptr<AgentProcess> agent = startAgent(home.path(), outputs.path(), port);
  ASSERT_TRUE(agent->WaitForStderr("[LISTEN] ", kStartBound)) << agent->Stderr();
  // AI viewers are admitted once the group's CAs are stored.
  ASSERT_TRUE(agent->WaitForStderr("[RELAY] group generation", kStartBound)) << agent->Stderr();

  // kiv-bare drops the token and is orphaned: only the command's process
  // group still names it.
  const std::string plant = "exec 5>" + fifo +
                            "; sleep 300 & echo kiv-job=$!; nohup sleep 300 & echo kiv-nohup=$!; "
                            "setsid sh -c 'echo kiv-own=$$; exec sleep 300' & "
                            "(env -u KIV_REMOTE_SHELL_SESSION sh -c 'echo kiv-bare=$$; exec sleep 300' &); "
                            "echo kiv-main=$$; exec sleep 300";
  proto::ScriptExec script{"mac", "user", "plant", plant, 300};
  const struct {
    std::string kind;
    proto::Message first;
  } kinds[] = {{"command", proto::ShellExec{plant}}, {"script", script}};
  const std::vector<std::string> names = {"kiv-job", "kiv-nohup", "kiv-own", "kiv-bare", "kiv-main"};
  testviewer::Options options;
  options.certificate = cert;
  std::vector<shellChannels> sessions;
  planted watched;
  for (const auto& k : kinds) {
    sessions.push_back(openShell(port, static_cast<uint8_t>(sessions.size() + 1), options));
    shellChannels& s = sessions.back();
    ASSERT_TRUE(s.video && s.control) << k.kind << "\n" << agent->Stderr();
    ASSERT_FALSE(s.control->Send(k.first)) << k.kind;
    base::Result<proto::Message> ready = s.video->Read(kStartBound);
    ASSERT_TRUE(ready.ok() && ready->As<proto::ShellReady>()) << k.kind << "\n" << agent->Stderr();
    seen got;
    readUntil(
        s, [&](const std::string& output) { return printedPids(output, names).size() == names.size(); },
        &got);
    const std::map<std::string, pid_t> pids = printedPids(got.output, names);
    ASSERT_EQ(pids.size(), names.size()) << k.kind << "\n" << got.output << agent->Stderr();
    for (const auto& [name, pid] : pids) {
      ASSERT_TRUE(watched.Add(k.kind + " " + name, pid)) << k.kind << " " << name << " " << pid << " is not running";
    }
  }
  expectNothingOutlivesAKill(*agent, watched, held.fd, "a command or script");
}

TEST(ShellSession, RefusedAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the refusal needs an agent running as root";
  TempDir home;
  WriteSettings(home.path(), /*doNotDisturb=*/false, /*shell=*/true);
  const int port = FreePort();
  AgentProcess agent(kAgent, {"-port", std::to_string(port)}, {{"HOME", home.path()}}, home.path());
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ", kStartBound)) << agent.Stderr();
  shellChannels s = openShell(port);
  ASSERT_TRUE(s.video && s.control) << agent.Stderr();
  ASSERT_FALSE(s.control->Send(proto::ShellStart{80, 24}));
  seen got;
  readUntil(s, "", &got);
  ASSERT_TRUE(got.status) << agent.Stderr();
  EXPECT_EQ(*got.status, (proto::Status{2, "Shell session failed on the Mac."}));
  EXPECT_TRUE(agent.WaitForStderr("ended: the agent runs as root; shell sessions are refused"))
      << agent.Stderr();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << agent.Stderr();
}

}  // namespace
}  // namespace kiv::testagent
