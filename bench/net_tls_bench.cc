// TLS 1.3 over loopback TCP, both ends in this process: handshakes per second
// (process CPU time per handshake, both sides) and bulk throughput with 64 KiB
// writes, beside plain TCP bulk throughput on the same loopback.
#include <benchmark/benchmark.h>

#include <future>
#include <thread>

#include "net/tcp.h"
#include "net/test_certs.h"
#include "net/tls.h"

namespace kiv::net {
namespace {

struct Endpoints {
  TlsServerConfig server;
  TlsClientConfig client;
};

// Makes a self-signed certificate for localhost and sets the same ALPN on both ends. The client
// accepts the server by pinning the public-key fingerprint of its leaf certificate, not by
// checking a chain.
Endpoints MakeEndpoints() {
  CertOptions opts;
  opts.commonName = "localhost";
  opts.dnsNames = {"localhost"};
  Endpoints e;
  e.server.certificate = *SelfSigned(opts);
  e.server.alpn = {"kiv-remote/48"};
  e.client.alpn = {"kiv-remote/48"};
  e.client.verifyPeer = PinPublicKey(e.server.certificate.Leaf().PublicKeyFingerprint());
  return e;
}

// The server accepts and handshakes on an async task while this thread dials and handshakes as the
// client. The two handshakes must overlap because each waits on the other. A server handshake
// error is ignored, while a client failure aborts. server.get() waits for the server side to
// finish.
std::pair<std::unique_ptr<TlsConn>, std::unique_ptr<TlsConn>> Connect(TcpListener& listener, const Endpoints& e) {
  auto server = std::async(std::launch::async, [&] {
    std::unique_ptr<TlsConn> tls = TlsConn::Server(std::move(*listener.Accept()), e.server);
    static_cast<void>(tls->Handshake());
    return tls;
  });
  auto tcp = DialTcp("127.0.0.1:" + std::to_string(listener.Port()), After(std::chrono::seconds(5)));
  std::unique_ptr<TlsConn> client = TlsConn::Client(std::move(*tcp), e.client);
  if (base::Error err = client->Handshake()) std::abort();
  return {server.get(), std::move(client)};
}

// The listener binds port 0 and is reused across iterations. Every iteration makes a new TCP
// connection and runs a full handshake on both ends, then drops both connections at the end of the
// iteration. One item counts as one handshake, and process CPU time covers both threads.
void BM_TlsHandshake(benchmark::State& state) {
  Endpoints e = MakeEndpoints();
  auto listener = ListenTcp("127.0.0.1:0");
  for (auto _ : state) {
    auto [server, client] = Connect(**listener, e);
    benchmark::DoNotOptimize(server.get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TlsHandshake)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TlsBulk(benchmark::State& state) {
  Endpoints e = MakeEndpoints();
  auto listener = ListenTcp("127.0.0.1:0");
  // One connection serves the whole run. The reader thread drains the server side so that the
  // client's writes keep flowing; each iteration sends 64 x 64 KiB, which is 4 MiB.
  auto [server, client] = Connect(**listener, e);
  constexpr size_t kChunk = 64 * 1024;
  constexpr int kChunksPerIteration = 64;
  std::atomic<bool> stop{false};
  std::thread reader([&, conn = server.get()] {
    std::vector<uint8_t> buf(kChunk);
    while (!stop.load()) {
      if (!conn->Read(buf).ok()) return;
    }
  });
  std::vector<uint8_t> data(kChunk, 0x5a);
  for (auto _ : state) {
    for (int i = 0; i < kChunksPerIteration; ++i) {
      if (base::Error err = client->Write(data)) std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunksPerIteration * kChunk);
  // The reader checks stop only between reads, so the join depends on Read returning once the
  // client has closed.
  stop = true;
  static_cast<void>(client->Close());
  reader.join();
}
BENCHMARK(BM_TlsBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same transfer over plain TCP: the loopback ceiling that TLS sits on.
void BM_TcpBulk(benchmark::State& state) {
  // This is plain TCP with no handshake. The reader has no stop flag and loops until Read fails.
  auto listener = ListenTcp("127.0.0.1:0");
  auto client = DialTcp("127.0.0.1:" + std::to_string((*listener)->Port()), After(std::chrono::seconds(5)));
  std::unique_ptr<Conn> server = std::move(*(*listener)->Accept());
  constexpr size_t kChunk = 64 * 1024;
  constexpr int kChunksPerIteration = 64;
  std::thread reader([conn = server.get()] {
    std::vector<uint8_t> buf(kChunk);
    while (conn->Read(buf).ok()) {
    }
  });
  std::vector<uint8_t> data(kChunk, 0x5a);
  for (auto _ : state) {
    for (int i = 0; i < kChunksPerIteration; ++i) {
      if (base::Error err = (*client)->Write(data)) std::abort();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunksPerIteration * kChunk);
  // Closing the client is the only thing that ends the reader's loop before the join.
  static_cast<void>((*client)->Close());
  reader.join();
}
BENCHMARK(BM_TcpBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kiv::net
