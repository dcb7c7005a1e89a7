// Connection set-up of the session server over loopback: from the TCP
// connect of a session's first channel to the Status 0 of its completing
// channel, with a consent hook that answers at once.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "transport/identity.h"
#include "transport/server.h"
#include "viewer/viewer.h"

namespace kiv::transport {
namespace {

// One server for the whole run, serving until the process ends.
class BenchServer {
 public:
  BenchServer() {
    net::CertOptions options;
    options.commonName = "agent";
    server_.TLS = net::TlsServerConfig{net::SelfSigned(options).value(),
                                       {SessionProtocol(), std::string(kUpdateProtocol)},
                                       net::ClientAuth::kNone};
    server_.MaxSessions = 16;
    server_.Hello.Hostname = "mac";
    server_.Hello.Codecs = {proto::Codec::H264};
    server_.Authorize = [](const base::Context&, const proto::Hello&, const std::string&, bool) {
      return base::Error();
    };
    listener_ = net::ListenTcp("127.0.0.1:0").value();
    address_ = "127.0.0.1:" + std::to_string(listener_->Port());
    serving_ = std::thread([this] {
      (void)server_.Serve(base::Context::Background(), *listener_,
                          [](const std::shared_ptr<Session>& session) { (void)session->Context.WaitDone(); });
    });
  }

  // One whole session set-up; false when a channel was not accepted.
  bool Connect() {
    const uint64_t n = next_.fetch_add(1) + 1;
    proto::SessionID id{};
    for (size_t i = 0; i < 8; ++i) id[i] = static_cast<uint8_t>(n >> (8 * i));
    id[15] = 1;
    auto video = testviewer::Viewer::Dial(address_);
    if (!video.ok() || (*video)->Send(testviewer::ScreenHello(id, proto::ChannelRole::Video))) return false;
    auto first = (*video)->ReadAnswer();
    auto control = testviewer::Viewer::Dial(address_);
    if (!first.ok() || first->Code != 0 || !control.ok()) return false;
    if ((*control)->Send(testviewer::ScreenHello(id, proto::ChannelRole::Control))) return false;
    auto waiting = (*control)->ReadAnswer();
    auto accepted = (*control)->ReadStatus();
    return waiting.ok() && waiting->Code == 3 && accepted.ok() && accepted->Code == 0;
  }

 private:
  Server server_;
  std::unique_ptr<net::TcpListener> listener_;
  std::string address_;
  std::thread serving_;
  std::atomic<uint64_t> next_{0};
};

// Serves until the process exits: stopping it at exit would race the
// destruction of the statics its threads use.
BenchServer& Shared() {
  static BenchServer* server = new BenchServer;
  return *server;
}

void BM_SessionSetup(benchmark::State& state) {
  BenchServer& server = Shared();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!server.Connect()) {
      state.SkipWithError("a session was not accepted");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    micros.push_back(took.count() * 1e6);
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_SessionSetup)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ConcurrentSessions(benchmark::State& state) {
  BenchServer& server = Shared();
  for (auto _ : state) {
    if (!server.Connect()) {
      state.SkipWithError("a session was not accepted");
      break;
    }
  }
  state.counters["sessions_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConcurrentSessions)->Threads(4)->Iterations(250)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::transport
