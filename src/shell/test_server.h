#ifndef KIV_SHELL_TEST_SERVER_H_
#define KIV_SHELL_TEST_SERVER_H_

// Tests and benchmarks only: shell sessions served by the real session
// server over loopback TLS, run by Run, and a viewer (human or AI, the AI
// grant faked with the Shell right) that opens them with the test viewer.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/queue.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "proto/message.h"
#include "relay/ai_grant.h"
#include "relay/viewer_trust.h"
#include "shell/run.h"
#include "transport/server.h"
#include "viewer/viewer.h"

namespace kiv::shell::testing {

// One shell session's two channels as the viewer holds them.
struct ShellViewer {
  std::unique_ptr<testviewer::Viewer> video;
  std::unique_ptr<testviewer::Viewer> control;
};

class ShellServer {
 public:
  ShellServer(std::string directory, RunOptions options)
      : directory_(std::move(directory)), options_(options) {
    server_.TLS = net::TlsServerConfig{net::SelfSigned({}).value(), {testviewer::SessionALPN()},
                                       net::ClientAuth::kRequest};
    server_.MaxSessions = 4;
    server_.Hello.Hostname = "mac";
    // The AI upkeep waits on a clock nobody advances: no renewal is due.
    server_.Clock = &upkeepClock_;
    auto grant = std::make_shared<relay::AIGrant>();
    grant->Version = 1;
    grant->Account = std::string(43, 'A');
    grant->Revision = std::string(43, 'B');
    grant->Name = "Helper";
    grant->ParentName = "Ann";
    grant->Rights = relay::AIGrant::Shell;
    grant->Targets = {"m:" + std::string(64, 'a')};
    server_.AuthenticateAI = [grant](const base::Context&, const transport::PeerIdentity&) {
      return base::Result<transport::AIViewer>(transport::AIViewer{"ai@example.com", grant});
    };
    server_.RenewAI = [](const base::Context&, const net::Certificate& current,
                         const relay::AIGrant&, bool) { return base::Result<net::Certificate>(current); };
    server_.Consent = [](const base::Context&, const std::shared_ptr<transport::Session>&) {
      return base::Error();
    };
    net::CertOptions ai;
    ai.commonName = "ai";
    ai.notAfter = std::chrono::system_clock::now() + std::chrono::minutes(6);
    ai.extensions.push_back({std::string(relay::kAIGrantOID), false, {0x05, 0x00}});
    aiCert_ = net::SelfSigned(ai).value();
    listener_ = net::ListenTcp("127.0.0.1:0").value();
    serving_ = std::thread([this] {
      (void)server_.Serve(ctx_.first, *listener_, [this](const std::shared_ptr<transport::Session>& s) {
        ended_.TryPush(Run(s, directory_, options_));
      });
    });
  }
  ~ShellServer() {
    ctx_.second();
    serving_.join();
  }
  ShellServer(const ShellServer&) = delete;
  ShellServer& operator=(const ShellServer&) = delete;

  // Opens both channels of a shell session; an AI viewer presents its grant
  // certificate. Empty channels when the server did not accept them.
  ShellViewer Open(bool ai, uint8_t id) {
    ShellViewer v;
    v.video = channel(ai, id, proto::ChannelRole::Video);
    v.control = channel(ai, id, proto::ChannelRole::Control);
    return v;
  }

  // What Run returned, waiting up to timeout.
  std::optional<base::Error> Ended(std::chrono::milliseconds timeout) {
    std::optional<base::Error> err;
    if (base::Wait(ended_.Receive(&err), base::After(base::SystemClock(), timeout)) != 0) {
      return std::nullopt;
    }
    return err;
  }

 private:
  std::unique_ptr<testviewer::Viewer> channel(bool ai, uint8_t id, proto::ChannelRole role) {
    testviewer::Options options;
    if (ai) options.certificate = aiCert_;
    base::Result<std::unique_ptr<testviewer::Viewer>> viewer =
        testviewer::Viewer::Dial("127.0.0.1:" + std::to_string(listener_->Port()), options);
    if (!viewer.ok()) return nullptr;
    proto::Hello hello = testviewer::ScreenHello(testviewer::IDOf(id), role);
    hello.Kind = proto::SessionKind::Shell;
    if ((*viewer)->Send(hello)) return nullptr;
    base::Result<proto::Status> status = (*viewer)->ReadAnswer();
    if (status.ok() && status->Code == 3) status = (*viewer)->ReadStatus();
    if (!status.ok() || status->Code != 0) return nullptr;
    return std::move(*viewer);
  }

  std::string directory_;
  RunOptions options_;
  base::FakeClock upkeepClock_;
  net::TlsCertificate aiCert_;
  transport::Server server_;
  std::unique_ptr<net::TcpListener> listener_;
  std::pair<base::Context, base::CancelFunc> ctx_ = base::WithCancel(base::Context::Background());
  base::Queue<base::Error> ended_{4};
  std::thread serving_;
};

}  // namespace kiv::shell::testing

#endif  // KIV_SHELL_TEST_SERVER_H_
