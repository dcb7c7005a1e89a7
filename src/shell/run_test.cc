// Run on the session server over loopback TLS: the shell session's edge
// cases as one table, each checked for what the viewer saw, what Run
// returned and that no process of the session is left.
#include "shell/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>

#include "shell/process_table.h"
#include "shell/test_server.h"
#include "shell/test_user.h"

namespace kiv::shell {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::ShellViewer;

proto::ShellInput input(std::string_view s) { return {proto::Bytes::Copy(s)}; }

// What the video channel carried until the ShellExit or the channel's end.
struct seen {
  std::optional<proto::ShellReady> ready;
  std::string output;
  std::optional<proto::ShellExit> exit;
  int messages = 0;
};

// Reads the video channel to its end, answering nothing; the control
// channel gets a Ping every 200 ms so the session does not time out.
seen watch(ShellViewer& v, std::chrono::milliseconds limit = 15s) {
  seen s;
  auto until = std::chrono::steady_clock::now() + limit;
  auto nextPing = std::chrono::steady_clock::now();
  uint64_t pings = 0;
  while (std::chrono::steady_clock::now() < until) {
    if (std::chrono::steady_clock::now() >= nextPing) {
      (void)v.control->Send(proto::Ping{++pings, 0});
      nextPing += 200ms;
    }
    base::Result<proto::Message> m = v.video->Read(100ms);
    if (!m.ok()) {
      if (m.error().Is(base::ErrTimeout())) continue;
      break;
    }
    s.messages++;
    if (const auto* r = m->As<proto::ShellReady>()) s.ready = *r;
    if (const auto* o = m->As<proto::ShellOutput>()) s.output += std::string(o->Data.text());
    if (const auto* e = m->As<proto::ShellExit>()) s.exit = *e;
  }
  return s;
}

// Reads the video channel until its output holds part.
bool outputHolds(ShellViewer& v, const std::string& part, std::string* all) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    base::Result<proto::Message> m = v.video->Read(200ms);
    if (!m.ok() && !m.error().Is(base::ErrTimeout())) return false;
    if (m.ok()) {
      if (const auto* o = m->As<proto::ShellOutput>()) *all += std::string(o->Data.text());
    }
    if (all->find(part) != std::string::npos) return true;
  }
  return false;
}

// Processes of this user started by a session of this test process: they
// carry a session token and this process's TMPDIR.
std::vector<pid_t> sessionLeftovers() {
  std::vector<pid_t> left;
  const std::string tmp = std::string("TMPDIR=") + std::getenv("TMPDIR");
  for (const procEntry& p : SystemProcessTable().List(getuid())) {
    if (p.zombie || p.pid == getpid()) continue;
    std::string env;
    FILE* f = std::fopen(("/proc/" + std::to_string(p.pid) + "/environ").c_str(), "r");
    if (!f) continue;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) env.append(buf, n);
    std::fclose(f);
    if (env.find("KIV_REMOTE_SHELL_SESSION=") != std::string::npos &&
        env.find(tmp + '\0') != std::string::npos) {
      left.push_back(p.pid);
    }
  }
  return left;
}

// Every transcript in dir, one after the other.
std::string transcripts(const std::string& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

struct Case {
  std::string name;
  bool ai = false;
  std::chrono::milliseconds readTimeout = 3s;
  size_t transcriptLimit = kTranscriptLimit;
  // Drives the session and checks what the viewer saw.
  std::function<void(ShellViewer&)> drive;
  // Run's error: empty for none, else a part of its text.
  std::string err;
  bool transcript = true;
  // A part the transcript must hold; empty for no check.
  std::string recorded = {};
};

const proto::ScriptExec kSleepy{"mac", "user", "sleepy", "exec sleep 30", 1};

std::vector<Case> cases() {
  return {
      {"no first message", false, 400ms, kTranscriptLimit,
       [](ShellViewer& v) { EXPECT_FALSE(v.video->Read(3s).ok()); }, "i/o timeout", false},
      {"a command from a viewer without an AI grant", false, 3s, kTranscriptLimit,
       [](ShellViewer& v) {
         ASSERT_FALSE(v.control->Send(proto::ShellExec{"true"}));
         EXPECT_EQ(watch(v).messages, 0);
       },
       "invalid shell start", false},
      {"a terminal of 0 columns", false, 3s, kTranscriptLimit,
       [](ShellViewer& v) {
         const uint8_t size[] = {0, 0, 0, 24};
         ASSERT_FALSE(v.control->SendRaw(testviewer::Frame(proto::MsgType::ShellStart, size)));
         EXPECT_EQ(watch(v).messages, 0);
       },
       "proto: ", false},
      {"exit 3 in an interactive shell", false, 3s, kTranscriptLimit,
       [](ShellViewer& v) {
         ASSERT_FALSE(v.control->Send(proto::ShellStart{80, 24}));
         ASSERT_FALSE(v.control->Send(input("echo kiv-$((6*7)); exit 3\r")));
         seen s = watch(v);
         ASSERT_TRUE(s.ready);
         EXPECT_EQ(s.output.rfind("Kiv Remote · ", 0), 0u) << s.output;
         EXPECT_THAT(s.output, HasSubstr("kiv-42"));
         ASSERT_TRUE(s.exit);
         EXPECT_EQ(*s.exit, (proto::ShellExit{3, ""}));
       },
       ""},
      {"a silent viewer after ShellStart", false, 500ms, kTranscriptLimit,
       [](ShellViewer& v) {
         ASSERT_FALSE(v.control->Send(proto::ShellStart{80, 24}));
         std::string all;
         EXPECT_FALSE(outputHolds(v, "never", &all));
       },
       "i/o timeout"},
      {"five blocks to a terminal that accepts nothing", false, 3s, kTranscriptLimit,
       [](ShellViewer& v) {
         ASSERT_FALSE(v.control->Send(proto::ShellStart{80, 24}));
         ASSERT_FALSE(v.control->Send(input("stty raw -echo; echo stuck; exec sleep 60\r")));
         std::string all;
         ASSERT_TRUE(outputHolds(v, "stuck", &all)) << all;
         const std::string block(32768, 'x');
         for (int i = 0; i < 64; i++) {
           if (v.control->Send(input(block))) break;
         }
         (void)watch(v, 5s);
       },
       "shell input backlog exceeded"},
      {"input to a command", true, 3s, kTranscriptLimit,
       [](ShellViewer& v) {
         ASSERT_FALSE(v.control->Send(proto::ShellExec{"sleep 30"}));
         ASSERT_FALSE(v.control->Send(input("x")));
         EXPECT_FALSE(watch(v).exit);
       },
       "a command does not accept shell input"},
      {"an unexpected control message", false, 3s, kTranscriptLimit,
       [](ShellViewer& v) {
         ASSERT_FALSE(v.control->Send(proto::ShellStart{80, 24}));
         ASSERT_FALSE(v.control->Send(proto::ShellStart{80, 24}));
         EXPECT_FALSE(watch(v).exit);
       },
       "unexpected shell control message ShellStart"},
      {"ShellClose while output flows", true, 3s, kTranscriptLimit,
       [](ShellViewer& v) {
         ASSERT_FALSE(v.control->Send(proto::ShellExec{"yes kiv"}));
         std::string all;
         ASSERT_TRUE(outputHolds(v, "kiv\n", &all));
         ASSERT_FALSE(v.control->Send(proto::ShellClose{}));
         EXPECT_FALSE(watch(v).exit);
       },
       ""},
      // The command answers the hang-up of the close with one more line: the
      // transcript keeps it, the viewer that closed never gets it.
      {"output after the viewer's ShellClose", true, 3s, kTranscriptLimit,
       [](ShellViewer& v) {
         ASSERT_FALSE(v.control->Send(proto::ShellExec{
             "trap 'echo kiv-after-close; exit 0' HUP; echo kiv-open; while :; do sleep 1; done"}));
         std::string all;
         ASSERT_TRUE(outputHolds(v, "kiv-open\n", &all)) << all;
         ASSERT_FALSE(v.control->Send(proto::ShellClose{}));
         seen s = watch(v);
         EXPECT_THAT(s.output, ::testing::Not(HasSubstr("kiv-after-close")));
         EXPECT_FALSE(s.exit);
       },
       "", true, "kiv-after-close"},
      {"a script past its time limit", true, 3s, kTranscriptLimit,
       [](ShellViewer& v) {
         ASSERT_FALSE(v.control->Send(kSleepy));
         seen s = watch(v);
         ASSERT_TRUE(s.ready);
         EXPECT_EQ(s.ready->Shell, "/bin/zsh");
         EXPECT_EQ(s.output, "");
         ASSERT_TRUE(s.exit);
         EXPECT_EQ(*s.exit, (proto::ShellExit{128 + SIGHUP,
                                              "The script ran past its time limit and was stopped."}));
       },
       ""},
      {"a transcript that reaches its limit", true, 3s, 4096,
       [](ShellViewer& v) {
         ASSERT_FALSE(v.control->Send(proto::ShellExec{"yes kiv"}));
         seen s = watch(v);
         EXPECT_THAT(s.output, ::testing::EndsWith(std::string(kLimitNotice)));
         ASSERT_TRUE(s.exit);
         EXPECT_EQ(s.exit->Reason, "shell transcript limit reached");
         EXPECT_EQ(s.exit->Code, 128u + SIGHUP);
       },
       ""},
  };
}

TEST(ShellRun, EdgeCases) {
  KIV_REQUIRE_TEST_USER();
  const std::string home = std::getenv("HOME");
  uint8_t id = 1;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string dir = home + "/run-" + std::to_string(id);
    std::filesystem::create_directories(dir);
    RunOptions options;
    options.readTimeout = c.readTimeout;
    options.transcriptLimit = c.transcriptLimit;
    testing::ShellServer server(dir, options);
    ShellViewer v = server.Open(c.ai, id++);
    ASSERT_TRUE(v.video && v.control);
    c.drive(v);
    std::optional<base::Error> err = server.Ended(20s);
    ASSERT_TRUE(err) << "Run did not return";
    if (c.err.empty()) {
      EXPECT_FALSE(*err) << err->Text();
    } else {
      EXPECT_THAT(err->Text(), HasSubstr(c.err));
    }
    EXPECT_EQ(!std::filesystem::is_empty(dir), c.transcript);
    if (!c.recorded.empty()) {
      EXPECT_THAT(transcripts(dir), HasSubstr(c.recorded));
    }
    EXPECT_THAT(sessionLeftovers(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace kiv::shell

namespace kiv::shell {
namespace {

TEST(ShellRun, AScriptRunsOnlyOnceItsTranscriptExists) {
  KIV_REQUIRE_TEST_USER();
  const std::string home = std::getenv("HOME");
  const std::string dir = home + "/run-unwritable";
  const std::string marker = home + "/script-ran";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  // A script started and then ended would leave its SIGCHLD pending here:
  // every thread of the session inherits the blocked signal.
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &child, &old), 0);
  const timespec now{};
  while (sigtimedwait(&child, nullptr, &now) > 0) {
  }
  {
    testing::ShellServer server(dir, RunOptions{});
    ShellViewer v = server.Open(true, 1);
    ASSERT_TRUE(v.video && v.control);
    // Immune to the hangup, so a script that started at all leaves its mark.
    ASSERT_FALSE(v.control->Send(proto::ScriptExec{"mac", "user", "mark", "trap '' HUP; : >" + marker, 10}));
    std::optional<base::Error> err = server.Ended(20s);
    ASSERT_TRUE(err) << "Run did not return";
    EXPECT_THAT(err->Text(), HasSubstr("cannot create shell transcript"));
  }
  const bool ended = sigtimedwait(&child, nullptr, &now) == SIGCHLD;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_FALSE(ended) << "the script was started";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the script ran";
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace kiv::shell
