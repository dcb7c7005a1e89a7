// A shell session with the built agent as the test user: a viewer over TLS
// opens the login shell, runs a command and leaves with a status; as root
// the agent refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "agent_process.h"
#include "proto/message.h"
#include "shell/test_user.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kAgent = KIV_AGENT_BINARY;

struct shellChannels {
  std::unique_ptr<testviewer::Viewer> video;
  std::unique_ptr<testviewer::Viewer> control;
};

std::unique_ptr<testviewer::Viewer> openChannel(int port, proto::ChannelRole role) {
  base::Result<std::unique_ptr<testviewer::Viewer>> v =
      testviewer::Viewer::Dial("127.0.0.1:" + std::to_string(port));
  if (!v.ok()) return nullptr;
  proto::Hello hello = testviewer::ScreenHello(testviewer::IDOf(9), role);
  hello.Kind = proto::SessionKind::Shell;
  if ((*v)->Send(hello)) return nullptr;
  base::Result<proto::Status> status = (*v)->ReadAnswer();
  if (status.ok() && status->Code == 3) status = (*v)->ReadStatus();
  if (!status.ok() || status->Code != 0) return nullptr;
  return std::move(*v);
}

shellChannels openShell(int port) {
  return {openChannel(port, proto::ChannelRole::Video),
          openChannel(port, proto::ChannelRole::Control)};
}

// Reads the video channel, pinging on the control channel, until the output
// holds part (or, with part empty, until a ShellExit or Status ends it).
struct seen {
  std::string output;
  std::optional<proto::ShellExit> exit;
  std::optional<proto::Status> status;
};
void readUntil(shellChannels& s, const std::string& part, seen* out) {
  auto until = std::chrono::steady_clock::now() + 20s;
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
    if (!part.empty() && out->output.find(part) != std::string::npos) return;
    if (out->exit || out->status) return;
  }
}

TEST(ShellSession, TheLoginShellAsTheTestUser) {
  KIV_REQUIRE_TEST_USER_FOR_CHILD();
  shell::testing::TestUserHome home;
  WriteSettings(home.path(), /*doNotDisturb=*/false);
  home.Hand();
  TempDir outputs;
  const int port = FreePort();
  AgentProcess agent("/usr/bin/setpriv",
                     {"--reuid=kivtest", "--regid=kivtest", "--init-groups", "--", "/usr/bin/env",
                      "HOME=" + home.path(), kAgent, "-port", std::to_string(port), "-shell"},
                     {{"HOME", home.path()}}, outputs.path());
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ")) << agent.Stderr();
  shellChannels s = openShell(port);
  ASSERT_TRUE(s.video && s.control) << agent.Stderr();
  ASSERT_FALSE(s.control->Send(proto::ShellStart{80, 24}));
  base::Result<proto::Message> ready = s.video->Read(10s);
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

TEST(ShellSession, RefusedAsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "the refusal needs an agent running as root";
  TempDir home;
  WriteSettings(home.path(), /*doNotDisturb=*/false, /*shell=*/true);
  const int port = FreePort();
  AgentProcess agent(kAgent, {"-port", std::to_string(port)}, {{"HOME", home.path()}}, home.path());
  ASSERT_TRUE(agent.WaitForStderr("[LISTEN] ")) << agent.Stderr();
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
