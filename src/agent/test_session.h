#ifndef KIV_AGENT_TEST_SESSION_H_
#define KIV_AGENT_TEST_SESSION_H_

// Tests only: a screen session served by the real session server on
// loopback, with the simulated Mac's display, input and pasteboard, the real
// encoder and a plaintext test viewer whose two channels are read by tasks of
// their own.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/screens.h"
#include "agent/serve.h"
#include "agent/stream_session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/queue.h"
#include "capture/native.h"
#include "clipboard/pasteboard.h"
#include "clipboard/watcher.h"
#include "encode/fault_plan.h"
#include "input/engine.h"
#include "input/mac_backend.h"
#include "input/permission.h"
#include "macsettings/settings.h"
#include "net/tcp.h"
#include "proto/message.h"
#include "sim/input_events.h"
#include "sim/state.h"
#include "transport/server.h"
#include "transport/session.h"
#include "viewer/viewer.h"

namespace kiv::agent::testing {

using namespace std::chrono_literals;

// One channel of the test viewer with a task that reads every message into
// a list, so a test can wait for the message it cares about while others
// arrive in between.
class ViewerChannel {
 public:
  explicit ViewerChannel(std::unique_ptr<testviewer::Viewer> viewer)
      : viewer_(std::move(viewer)), task_([this] { readAll(); }) {}
  ViewerChannel(const ViewerChannel&) = delete;
  ViewerChannel& operator=(const ViewerChannel&) = delete;
  ~ViewerChannel() {
    (void)viewer_->Close();
    task_.join();
  }

  base::Error Send(const proto::Message& msg) { return viewer_->Send(msg); }
  base::Error SendRaw(std::span<const uint8_t> bytes) { return viewer_->SendRaw(bytes); }

  // The next message of type T not yet taken, waiting up to timeout;
  // messages of other types stay for Next of their own type.
  template <class T>
  std::optional<T> Next(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    std::optional<T> found;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if (const T* record = it->template As<T>()) {
          found = *record;
          messages_.erase(it);
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  // How many messages of type T wait untaken.
  template <class T>
  size_t Waiting() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const proto::Message& m : messages_) n += m.As<T>() ? 1 : 0;
    return n;
  }

  // Whether the agent ended the channel within timeout.
  bool EndedWithin(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }

 private:
  void readAll() {
    for (;;) {
      base::Result<proto::Message> msg = viewer_->Read(60s);
      std::lock_guard lock(mu_);
      if (!msg.ok()) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      messages_.push_back(std::move(*msg));
      cv_.notify_all();
    }
  }

  std::unique_ptr<testviewer::Viewer> viewer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<proto::Message> messages_;
  bool ended_ = false;
  std::thread task_;
};

// The agent-wide input objects over the simulated Mac: its input backend,
// the hub of the sessions' controllers and the Accessibility gate, which
// reads the simulated permission.
struct SimInput {
  SimInput()
      : backend(input::NewMacBackend()),
        hub(input::NewHub(*backend)),
        permission(std::make_unique<input::Permission>(
            *backend, [h = hub.get()] { return h->Reset(); },
            [] { return base::Result<bool>(sim::State::Get().permissions().Accessibility()); },
            base::SystemClock(), [](const std::string& line) { base::Log(line); })) {
    (void)permission->Refresh(true);
  }

  // Points config at these objects.
  void Use(networkConfig& config) {
    config.backend = backend.get();
    config.hub = hub.get();
    config.permission = permission.get();
  }

  std::unique_ptr<input::MacBackend> backend;
  std::unique_ptr<input::Hub> hub;
  std::unique_ptr<input::Permission> permission;
};

// The agent side: the simulated Mac with one small display, the agent-wide
// input, clipboard and screen objects, and a plaintext session server on
// loopback whose handler runs streamSessionOn with the fixture's clock.
class StreamFixture : public ::testing::Test {
 protected:
  StreamFixture() {
    sim::Config mac;
    sim::Display display;
    display.ID = 1;
    display.Width = 160;
    display.Height = 96;
    display.ModeWidth = 160;
    display.ModeHeight = 96;
    display.Primary = true;
    mac.Displays = {display};
    sim::State::Get().Reset(mac);
    sim::ResetInputSim();
    encode::ClearFaultPlan();
  }

  ~StreamFixture() override {
    Stop();
    encode::ClearFaultPlan();
    sim::State::Get().Reset();
    sim::ResetInputSim();
  }

  // Builds the agent's objects and starts serving; clock times the session.
  void Start(base::Clock& sessionClock = base::SystemClock()) {
    clock_ = &sessionClock;
    input_ = std::make_unique<SimInput>();
    input_->Use(config);
    watcher_ = clipboard::NewWatcher(std::make_unique<clipboard::General>(), 250ms, nullptr);
    settings_ = std::make_unique<macsettings::Store>("", macsettings::Settings{true, false, false});
    config.settings = settings_.get();
    config.clipboard = watcher_.get();
    config.screens = &screens_;
    config.fps = 30;

    listener_ = net::ListenTcp("127.0.0.1:0").value();
    address_ = "127.0.0.1:" + std::to_string(listener_->Port());
    server_.MaxSessions = 4;
    server_.Hello.Hostname = "mac";
    server_.Hello.Username = "person";
    server_.Hello.Codecs = {proto::Codec::H264};
    // The person at the Mac lets every viewer in.
    server_.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool) {
      return base::Error();
    };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx] {
      (void)server_.Serve(ctx, *listener_, [this](const std::shared_ptr<transport::Session>& s) {
        {
          std::lock_guard lock(sessionMu_);
          session_ = s;
        }
        sessionSet_.notify_all();
        if (vouch) vouch(*s);
        base::Error err = run ? run(s, config) : streamSessionOn(s, config, *clock_);
        ended_.TryPush(err);
      });
    });
  }

  // Opens the video and the control channel of one screen session.
  void Connect(std::vector<proto::Codec> codecs = {proto::Codec::H264}) {
    testviewer::Options options;
    options.plaintext = true;
    auto channel = [&](proto::ChannelRole role) {
      std::unique_ptr<testviewer::Viewer> viewer =
          testviewer::Viewer::Dial(address_, options).value();
      proto::Hello hello = testviewer::ScreenHello(testviewer::IDOf(7), role);
      hello.Codecs = codecs;
      EXPECT_FALSE(viewer->Send(hello));
      base::Result<proto::Status> status = viewer->ReadAnswer();
      // The completing channel waits for consent first.
      if (status.ok() && status->Code == 3) status = viewer->ReadStatus();
      EXPECT_TRUE(status.ok() && status->Code == 0) << (status.ok() ? status->Text : status.error().Text());
      return std::make_unique<ViewerChannel>(std::move(viewer));
    };
    video = channel(proto::ChannelRole::Video);
    control = channel(proto::ChannelRole::Control);
  }

  // The error the session ended with, waiting up to timeout; nothing when
  // it did not end.
  std::optional<base::Error> Ended(std::chrono::milliseconds timeout = 10s) {
    std::optional<base::Error> err;
    if (base::Wait(ended_.Receive(&err), base::After(base::SystemClock(), timeout)) != 0) {
      return std::nullopt;
    }
    return err;
  }

  // Ends serving: the session is closed and its handler has returned.
  void Stop() {
    if (!serving_.joinable()) return;
    cancel_();
    serving_.join();
    video.reset();
    control.reset();
  }

  // The session the handler runs, once it runs; null only when it never
  // does (the minute guards against a hang).
  std::shared_ptr<transport::Session> Session() {
    std::unique_lock lock(sessionMu_);
    sessionSet_.wait_for(lock, std::chrono::minutes(1), [this] { return session_ != nullptr; });
    return session_;
  }

  networkConfig config;
  // Gives the viewer the identity a verified viewer would have, before its
  // session runs; the plaintext viewer has none.
  std::function<void(transport::Session&)> vouch;
  // Runs each session in place of streamSessionOn when set before Start.
  SessionRunner run;
  // For tests that run the session on a fake clock; it outlives the session.
  base::FakeClock clock;
  std::unique_ptr<ViewerChannel> video;
  std::unique_ptr<ViewerChannel> control;

 private:
  base::Clock* clock_ = &base::SystemClock();
  std::unique_ptr<SimInput> input_;
  std::unique_ptr<clipboard::Watcher> watcher_;
  std::unique_ptr<macsettings::Store> settings_;
  macScreens screens_;
  transport::Server server_;
  std::unique_ptr<net::TcpListener> listener_;
  std::string address_;
  base::CancelFunc cancel_;
  std::thread serving_;
  base::Queue<base::Error> ended_{1};
  std::mutex sessionMu_;
  std::condition_variable sessionSet_;
  std::shared_ptr<transport::Session> session_;
};

}  // namespace kiv::agent::testing

#endif  // KIV_AGENT_TEST_SESSION_H_
