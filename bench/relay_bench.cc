// A session's video channel, TLS 1.3 end to end between agent and viewer,
// carried through the fake relay on loopback (agent -> relay over TLS and
// WebSocket data messages of 32 KiB, relay -> viewer over a local stream),
// beside the same channel over direct loopback TCP. Bulk throughput in the
// agent-to-viewer direction with 64 KiB writes; the ratio benchmark moves the
// same amount both ways and reports relayed / direct.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "net/tls.h"
#include "relay/agent.h"
#include "relay/fake_relay.h"

namespace kiv::relay {
namespace {

using namespace std::chrono_literals;

constexpr size_t kChunk = 64 * 1024;
constexpr int kChunksPerIteration = 64;  // 4 MiB

struct Channel {
  std::shared_ptr<net::Conn> agent;   // TLS server: writes the video
  std::shared_ptr<net::Conn> viewer;  // TLS client: reads it
};

struct TlsConfigs {
  net::TlsServerConfig server;
  net::TlsClientConfig client;
};

TlsConfigs MakeConfigs(const net::TlsCertificate& agentCert) {
  TlsConfigs c;
  c.server = {agentCert, {"kiv-remote/48"}, net::ClientAuth::kNone};
  c.client.alpn = {"kiv-remote/48"};
  c.client.verifyPeer = net::PinPublicKey(agentCert.Leaf().PublicKeyFingerprint());
  return c;
}

// Runs both handshakes over the two ends of one byte stream.
Channel Secure(std::shared_ptr<net::Conn> agentEnd, std::shared_ptr<net::Conn> viewerEnd, const TlsConfigs& c) {
  std::shared_ptr<net::TlsConn> server = net::TlsConn::Server(std::move(agentEnd), c.server);
  auto serverDone = std::async(std::launch::async, [server] { return server->Handshake(); });
  std::shared_ptr<net::TlsConn> client = net::TlsConn::Client(std::move(viewerEnd), c.client);
  if (client->Handshake() || serverDone.get()) std::abort();
  return {server, client};
}

// The agent logged in to a fake relay with one relayed viewer's video
// channel open through it.
class RelayedSetup {
 public:
  RelayedSetup() {
    agentCert_ = net::SelfSigned({}).value();
    AgentConfig config;
    config.Endpoint = relay_.endpoint();
    config.Identity = IdentityOf(agentCert_).value();
    agent_ = std::make_unique<Agent>(std::move(config));
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    running_ = std::thread([this] { agent_->Run(ctx_); });
    listener_ = agent_->Listener();
    std::shared_ptr<relaytest::RelayConn> login = relay_.NextLogin(10s);
    if (!login || login->SendText(R"({"type":"open","session":")" + std::string(43, 'S') +
                                  R"(","viewer":"viewer","group_id":"g"})")) {
      std::abort();
    }
    auto video = listener_->Accept();
    auto control = listener_->Accept();
    if (!video.ok() || !control.ok()) std::abort();
    control_ = std::move(*control);
    std::shared_ptr<relaytest::RelayConn> first = relay_.NextData(10s);
    std::shared_ptr<relaytest::RelayConn> second = relay_.NextData(10s);
    if (!first || !second) std::abort();
    videoSide_ = first->HelloValue("channel") == "video" ? first : second;
    controlSide_ = videoSide_ == first ? second : first;
    channel_ = Secure(std::shared_ptr<net::Conn>(std::move(*video)), videoSide_->Join(), MakeConfigs(agentCert_));
  }
  ~RelayedSetup() {
    static_cast<void>(channel_.agent->Close());
    static_cast<void>(channel_.viewer->Close());
    static_cast<void>(control_->Close());
    static_cast<void>(listener_->Close());
    cancel_();
    running_.join();
  }

  const Channel& channel() const { return channel_; }

 private:
  relaytest::FakeRelay relay_;
  net::TlsCertificate agentCert_;
  std::unique_ptr<Agent> agent_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread running_;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<net::Conn> control_;
  std::shared_ptr<relaytest::RelayConn> videoSide_;
  std::shared_ptr<relaytest::RelayConn> controlSide_;
  Channel channel_;
};

// The same channel over loopback TCP.
class DirectSetup {
 public:
  DirectSetup() {
    auto listener = net::ListenTcp("127.0.0.1:0").value();
    auto accepting = std::async(std::launch::async, [&] { return listener->Accept(); });
    auto dialed = net::DialTcp("127.0.0.1:" + std::to_string(listener->Port()), net::After(5s));
    auto accepted = accepting.get();
    if (!dialed.ok() || !accepted.ok()) std::abort();
    channel_ = Secure(std::shared_ptr<net::Conn>(std::move(*accepted)), std::shared_ptr<net::Conn>(std::move(*dialed)),
                      MakeConfigs(net::SelfSigned({}).value()));
  }
  ~DirectSetup() {
    static_cast<void>(channel_.agent->Close());
    static_cast<void>(channel_.viewer->Close());
  }
  const Channel& channel() const { return channel_; }

 private:
  Channel channel_;
};

// Sends bytes from the agent and waits until the viewer has read them all.
void Transfer(const Channel& c, size_t bytes) {
  auto reading = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(kChunk);
    for (size_t got = 0; got < bytes;) {
      auto n = c.viewer->Read(buf);
      if (!n.ok()) std::abort();
      got += *n;
    }
  });
  std::vector<uint8_t> data(kChunk, 0x5a);
  for (size_t sent = 0; sent < bytes; sent += kChunk) {
    if (c.agent->Write(data)) std::abort();
  }
  reading.get();
}

template <class Setup>
void BM_VideoBulk(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) Transfer(setup.channel(), kChunk * kChunksPerIteration);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunksPerIteration * kChunk);
}
BENCHMARK_TEMPLATE(BM_VideoBulk, DirectSetup)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_VideoBulk, RelayedSetup)->UseRealTime()->Unit(benchmark::kMillisecond);

double MegabytesPerSecond(const Channel& c, size_t bytes) {
  auto start = std::chrono::steady_clock::now();
  Transfer(c, bytes);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return static_cast<double>(bytes) / 1e6 / took.count();
}

// Each iteration moves 16 MiB directly and 16 MiB through the relay.
void BM_RelayedToDirectRatio(benchmark::State& state) {
  DirectSetup direct;
  RelayedSetup relayed;
  constexpr size_t kBytes = 16 * kChunk * kChunksPerIteration / 4;
  double directSum = 0;
  double relayedSum = 0;
  for (auto _ : state) {
    directSum += MegabytesPerSecond(direct.channel(), kBytes);
    relayedSum += MegabytesPerSecond(relayed.channel(), kBytes);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_MBps"] = directSum / n;
  state.counters["relayed_MBps"] = relayedSum / n;
  state.counters["ratio"] = relayedSum / directSum;
  state.counters["target_ratio"] = 0.5;
}
BENCHMARK(BM_RelayedToDirectRatio)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace kiv::relay
