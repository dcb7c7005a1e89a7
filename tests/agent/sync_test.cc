// A file round trip through the built agent's sync folder: two viewers, each
// a screen session over loopback TLS with a sync channel, send and receive
// files, and each viewer's files go when it leaves.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.h"
#include "base/signal.h"
#include "base/wait.h"
#include "kivsync/link.h"
#include "kivsync/test_memory.h"
#include "net/crypto.h"
#include "proto/hello.h"
#include "proto/sync.h"
#include "proto/video.h"
#include "transport/peer.h"
#include "viewer/viewer.h"

namespace kiv::testagent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::ChannelRole;
using testviewer::IDOf;
using testviewer::ScreenHello;
using testviewer::Viewer;

const std::string kAgent = KIV_AGENT_BINARY;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Whether path is gone within timeout, woken by the folder's own events.
bool GoneWithin(const fs::path& path, std::chrono::milliseconds timeout) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  const bool watched = inotify_add_watch(fd, path.parent_path().c_str(), IN_DELETE | IN_MOVED_FROM) >= 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (watched && fs::exists(path) && std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) > 0) {
      char events[4096];
      while (read(fd, events, sizeof events) > 0) {
      }
    }
  }
  close(fd);
  return !fs::exists(path);
}

// One viewer: video, control and sync channels and its link.
struct viewerSession {
  std::shared_ptr<Viewer> video;
  std::shared_ptr<Viewer> control;
  std::shared_ptr<Viewer> syncConn;
  std::shared_ptr<kivsync::testing::MemorySink> sink = std::make_shared<kivsync::testing::MemorySink>();
  std::shared_ptr<kivsync::testing::FinalSends> sends = std::make_shared<kivsync::testing::FinalSends>();
  std::shared_ptr<kivsync::Link> link;
  // Raised by the agent's first SyncFree, which its link sends once the hub
  // has attached it: files placed from then on reach this viewer.
  std::shared_ptr<base::Event> attached = std::make_shared<base::Event>();
  // A real viewer pings, reads its video and acknowledges each frame: the
  // agent ends a silent control channel, and sync gives way to video frames
  // in flight. On a loaded machine a round trip outlasts both.
  std::jthread pinger;
  std::jthread videoReader;
  std::jthread controlReader;

  ~viewerSession() { leave(); }

  void keepAlive() {
    pinger = std::jthread([c = control](std::stop_token stop) {
      for (uint64_t id = 1; !stop.stop_requested(); id++) {
        if (c->Send(proto::Ping{id, 0})) return;
        std::this_thread::sleep_for(500ms);
      }
    });
    videoReader = drain(video, [c = control](const proto::Message& msg) {
      if (const auto* frame = msg.As<proto::VideoFrame>(); frame && frame->Stream == 0) {
        (void)c->Send(proto::KeyframeReq{frame->Generation, 0, frame->Seq, false});
      }
    });
    controlReader = drain(control, [](const proto::Message&) {});
  }
  // Reads until the channel is closed. No read deadline: one that falls
  // inside a frame would lose its first bytes, the next read would fail, and
  // with the acknowledgements stopped the agent's sync would wait for the
  // video gate for ever.
  static std::jthread drain(std::shared_ptr<Viewer> channel, std::function<void(const proto::Message&)> seen) {
    return std::jthread([channel, seen] {
      for (;;) {
        base::Result<proto::Message> msg = channel->Read(std::chrono::hours(24));
        if (!msg.ok()) return;
        seen(*msg);
      }
    });
  }
  void leave() {
    if (link) link->Stop();
    if (control) (void)control->Close();
    if (video) (void)video->Close();
    pinger = {};
    videoReader = {};
    controlReader = {};
  }
};

class SyncBlackBox : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteSettings(home_.path(), false);
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    agent_ = std::make_unique<AgentProcess>(kAgent, std::vector<std::string>{"-port=" + std::to_string(port_)},
                                            std::map<std::string, std::string>{{"HOME", home_.path()}},
                                            home_.path());
    ASSERT_TRUE(agent_->WaitForStderr("[LISTEN] ")) << agent_->Stderr();
  }

  std::unique_ptr<Viewer> dial(uint8_t id, ChannelRole role) {
    base::Result<std::unique_ptr<Viewer>> viewer = Viewer::Dial("127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(viewer.ok()) << viewer.error().Text();
    if (!viewer.ok()) return nullptr;
    EXPECT_FALSE((*viewer)->Send(ScreenHello(IDOf(id), role)));
    base::Result<proto::Status> answer = (*viewer)->ReadAnswer();
    EXPECT_TRUE(answer.ok()) << answer.error().Text();
    return std::move(*viewer);
  }

  // A screen session that has asked for sync and opened its sync channel.
  std::unique_ptr<viewerSession> join(uint8_t id) {
    auto v = std::make_unique<viewerSession>();
    v->video = dial(id, ChannelRole::Video);
    v->control = dial(id, ChannelRole::Control);
    if (!v->video || !v->control) return v;
    EXPECT_FALSE(v->control->Send(proto::SyncOpen{}));
    for (int i = 0; i < 50; i++) {
      base::Result<proto::Message> msg = v->control->Read(10s);
      if (!msg.ok()) break;
      if (const auto* state = msg->As<proto::SyncState>()) {
        EXPECT_EQ(*state, (proto::SyncState{0, home_.path() + "/Kiv Sync"}));
        break;
      }
    }
    v->syncConn = dial(id, ChannelRole::Sync);
    if (!v->syncConn) return v;
    (void)v->syncConn->Conn().SetReadDeadline(net::Deadline{});
    kivsync::LinkConfig cfg;
    cfg.Peer = std::make_shared<transport::Peer>(std::shared_ptr<net::Conn>(v->syncConn, &v->syncConn->Conn()));
    cfg.Sink = v->sink;
    cfg.Free = [attached = v->attached](uint64_t) { attached->Set(); };
    cfg.Progress = [s = v->sends](const kivsync::Progress& p) { s->add(p); };
    v->link = kivsync::StartLink(base::Context::Background(), cfg);
    v->keepAlive();
    EXPECT_EQ(base::Wait(*v->attached, base::After(base::SystemClock(), 30s)), 0u)
        << "no SyncFree from the agent\n" << agent_->Stderr();
    return v;
  }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(SyncBlackBox, AFileRoundTrip) {
  const fs::path folder = fs::path(home_.path()) / "Kiv Sync";
  auto a = join(1);
  auto b = join(2);
  ASSERT_TRUE(a->link && b->link);
  ASSERT_TRUE(a->attached->IsSet() && b->attached->IsSet());
  const std::string pdf = "%PDF-1.4 report from A";
  ASSERT_TRUE(a->link->push("report.pdf", false, 0, kivsync::testing::OpenText(pdf)));
  std::optional<kivsync::Progress> stored = a->sends->wait(1);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, kivsync::kStatusStored);
  EXPECT_EQ(ReadAll(folder / "report.pdf"), pdf);
  char mark = 0;
  EXPECT_EQ(getxattr((folder / "report.pdf").c_str(), "user.net.zav.kivremote.received", &mark, 1), 1);

  fs::copy_file(folder / "report.pdf", folder / "outgoing" / "report.pdf");
  for (auto* v : {a.get(), b.get()}) {
    ASSERT_TRUE(v->sink->waitFor([&] { return v->sink->files.contains("report.pdf"); })) << agent_->Stderr();
    std::lock_guard lock(v->sink->mu);
    EXPECT_EQ(net::Sha256(net::AsBytes(v->sink->files["report.pdf"])), net::Sha256(net::AsBytes(pdf)));
  }
  a->leave();
  EXPECT_TRUE(GoneWithin(folder / "report.pdf", 30s)) << agent_->Stderr();
  EXPECT_TRUE(fs::exists(folder / "outgoing" / "report.pdf"));
  b->leave();
  EXPECT_TRUE(agent_->WaitForStderr("[SYNC] stopped; viewers' files removed, local files retained"))
      << agent_->Stderr();
}

}  // namespace
}  // namespace kiv::testagent
