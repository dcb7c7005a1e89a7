/*
 * Tests TlsConn end to end, mostly over loopback TCP and in two tests over the in-memory Pipe.
 * OverTcp runs the server's handshake on a second thread while the calling thread runs the
 * client's, since neither side's handshake can finish alone. Each server gets a fresh self-signed
 * "localhost" certificate and each client pins that key, so a test changes only the setting it
 * probes: ALPN choice and mismatch, client certificate modes, peer checks, refusal of TLS 1.2,
 * close_notify, deadlines, cancelation and concurrent writers.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "net/pipe.h"
#include "net/tcp.h"
#include "net/test_certs.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

// The server's ALPN list in order of preference; AlpnIsChosenInTheServersOrder relies on
// "kiv-remote/48" coming first.
const std::vector<std::string> kAgentAlpn = {"kiv-remote/48", "kiv-remote-update/1"};

// Self-signed with the server-auth extended key usage and a DNS name of localhost, so
// TrustPool-style host checks could pass; the dereference assumes SelfSigned succeeds.
TlsCertificate ServerIdentity() {
  CertOptions opts;
  opts.commonName = "localhost";
  opts.dnsNames = {"localhost"};
  opts.extKeyUsage = {std::string(kOidServerAuth)};
  return *SelfSigned(opts);
}

TlsServerConfig ServerConfig(ClientAuth auth = ClientAuth::kNone) {
  // The default kNone lets most tests ignore client certificates; the kAgentAlpn list is copied
  // into every server config.
  return TlsServerConfig{ServerIdentity(), kAgentAlpn, auth};
}

TlsClientConfig ClientConfig(const TlsServerConfig& server, std::vector<std::string> alpn = {}) {
  TlsClientConfig config;
  config.serverName = "localhost";
  config.alpn = std::move(alpn);
  // Pinning the leaf's SPKI fingerprint makes the client accept exactly this server's key,
  // independent of any trust anchor or host name; an empty alpn means the client offers no
  // protocols.
  config.verifyPeer = PinPublicKey(server.certificate.Leaf().PublicKeyFingerprint());
  return config;
}

// Both ends of one TLS connection over loopback TCP after both handshakes.
struct Handshaken {
  std::unique_ptr<TlsConn> server;
  std::unique_ptr<TlsConn> client;
  base::Error serverErr;
  base::Error clientErr;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only return from void
// functions; a failed setup shows up as errors in the returned Handshaken.
Handshaken OverTcp(const TlsServerConfig& serverConfig, const TlsClientConfig& clientConfig) {
  Handshaken h;
  // Port 0 lets the kernel pick a free port, read back through Port() for the dial.
  auto listener = ListenTcp("127.0.0.1:0");
  EXPECT_TRUE(listener.ok());
  // The lambda captures h by reference and writes serverErr on the other thread; serverSide.get()
  // below joins that thread before h is returned, so the write is visible.
  auto serverSide = std::async(std::launch::async, [&] {
    auto conn = (*listener)->Accept();
    EXPECT_TRUE(conn.ok());
    std::unique_ptr<TlsConn> tls = TlsConn::Server(std::move(*conn), serverConfig);
    // Deadlines bound both handshakes, so a test whose peer fails mid-handshake ends within 10s
    // instead of hanging.
    EXPECT_FALSE(tls->SetDeadline(After(10s)));
    h.serverErr = tls->Handshake();
    return tls;
  });
  auto tcp = DialTcp("127.0.0.1:" + std::to_string((*listener)->Port()), After(5s));
  EXPECT_TRUE(tcp.ok());
  h.client = TlsConn::Client(std::move(*tcp), clientConfig);
  EXPECT_FALSE(h.client->SetDeadline(After(10s)));
  h.clientErr = h.client->Handshake();
  // Waits for the server's handshake, so both errors and both connections are final when OverTcp
  // returns.
  h.server = serverSide.get();
  return h;
}

// The client lists protocols in the opposite order to the server, so agreement on "kiv-remote/48"
// shows the server's preference wins; "other" is skipped as unknown; an empty offer yields "" on
// both sides with no mismatch flagged.
TEST(Tls, AlpnIsChosenInTheServersOrder) {
  TlsServerConfig server = ServerConfig();
  struct Case {
    std::vector<std::string> offered;
    std::string chosen;
  } cases[] = {
      {{"kiv-remote-update/1", "kiv-remote/48"}, "kiv-remote/48"},
      {{"other", "kiv-remote-update/1"}, "kiv-remote-update/1"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    Handshaken h = OverTcp(server, ClientConfig(server, c.offered));
    ASSERT_FALSE(h.serverErr) << h.serverErr.Text();
    ASSERT_FALSE(h.clientErr) << h.clientErr.Text();
    EXPECT_EQ(h.server->NegotiatedProtocol(), c.chosen);
    EXPECT_EQ(h.client->NegotiatedProtocol(), c.chosen);
    // AlpnMismatch is only for a client that offered protocols and matched none, so it stays false
    // in all three cases, including the empty offer.
    EXPECT_FALSE(h.server->AlpnMismatch());
  }
}

// "kiv-remote/47" is not in kAgentAlpn, so the server finds no match; both sides must report
// ErrNoApplicationProtocol through Is(), and the server also flags AlpnMismatch.
TEST(Tls, AlpnMismatchFailsBothSidesRecognisably) {
  TlsServerConfig server = ServerConfig();
  Handshaken h = OverTcp(server, ClientConfig(server, {"kiv-remote/47"}));
  ASSERT_TRUE(h.serverErr);
  EXPECT_TRUE(h.serverErr.Is(ErrNoApplicationProtocol())) << h.serverErr.Text();
  EXPECT_TRUE(h.server->AlpnMismatch());
  ASSERT_TRUE(h.clientErr);
  EXPECT_TRUE(h.clientErr.Is(ErrNoApplicationProtocol())) << h.clientErr.Text();
}

// kRequire with a client that has no certificate fails the handshake for a reason other than ALPN,
// since "kiv-remote/48" matches; the ALPN error and flag must not appear.
TEST(Tls, OtherHandshakeFailuresAreNoAlpnMismatch) {
  TlsServerConfig server = ServerConfig(ClientAuth::kRequire);
  Handshaken h = OverTcp(server, ClientConfig(server, {"kiv-remote/48"}));
  ASSERT_TRUE(h.serverErr);
  EXPECT_FALSE(h.serverErr.Is(ErrNoApplicationProtocol()));
  EXPECT_FALSE(h.server->AlpnMismatch());
}

TEST(Tls, ClientCertificateModes) {
  auto root = TestCa::Root("Viewers");
  ASSERT_TRUE(root.ok());
  auto mid = root->Intermediate("Viewers Intermediate");
  ASSERT_TRUE(mid.ok());
  CertOptions viewer;
  viewer.emails = {"viewer@example.com"};
  viewer.extKeyUsage = {std::string(kOidClientAuth)};
  // The leaf is issued straight from the root; withIntermediate is issued by mid and then has
  // mid's certificate appended after its leaf, giving a two-entry chain.
  TlsCertificate leaf = *root->Issue(viewer);
  TlsCertificate withIntermediate = *mid->Issue(viewer);
  withIntermediate.chain.push_back(mid->cert);
  // unrelated shares no issuer with the viewer CA, so the kRequire case shows the server accepts
  // any certificate and leaves judging to the caller.
  TlsCertificate unrelated = *SelfSigned({});

  struct Case {
    std::string name;
    ClientAuth auth;
    std::optional<TlsCertificate> cert;
    bool ok;
    size_t seen;
  } cases[] = {
      {"not asked, has one", ClientAuth::kNone, leaf, true, 0},
      {"requested, has none", ClientAuth::kRequest, std::nullopt, true, 0},
      {"requested, has one", ClientAuth::kRequest, leaf, true, 1},
      {"requested, sends an intermediate too", ClientAuth::kRequest, withIntermediate, true, 2},
      {"required, has none", ClientAuth::kRequire, std::nullopt, false, 0},
      {"required, unverifiable one is the caller's to judge", ClientAuth::kRequire, unrelated, true, 1},
  };
  for (const Case& c : cases) {
    TlsServerConfig server = ServerConfig(c.auth);
    TlsClientConfig client = ClientConfig(server, {"kiv-remote/48"});
    client.certificate = c.cert;
    Handshaken h = OverTcp(server, client);
    EXPECT_EQ(!h.serverErr, c.ok) << c.name << ": " << h.serverErr.Text();
    // A failed case has no peer certificates worth checking.
    if (!c.ok) continue;
    std::vector<Certificate> peer = h.server->PeerCertificates();
    ASSERT_EQ(peer.size(), c.seen) << c.name;
    // Peer certificates must match the client's chain entry by entry, leaf first, as sent.
    for (size_t i = 0; i < peer.size(); ++i) EXPECT_TRUE(peer[i] == c.cert->chain[i]) << c.name;
    std::vector<Certificate> serverChain = h.client->PeerCertificates();
    // Over loopback with a self-signed server, the client sees exactly one certificate, the
    // server's leaf.
    ASSERT_EQ(serverChain.size(), 1u) << c.name;
    EXPECT_TRUE(serverChain[0] == server.certificate.Leaf()) << c.name;
  }
}

// Uses a raw OpenSSL client capped at TLS 1.2, which this TLS 1.3 server must refuse; the refusal
// must not be mistaken for an ALPN mismatch.
TEST(Tls, ClientThatOffersOnlyTls12IsRefused) {
  TlsServerConfig server = ServerConfig();
  auto listener = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto serverSide = std::async(std::launch::async, [&] {
    auto conn = (*listener)->Accept();
    EXPECT_TRUE(conn.ok());
    std::unique_ptr<TlsConn> tls = TlsConn::Server(std::move(*conn), server);
    EXPECT_FALSE(tls->SetDeadline(After(10s)));
    return tls->Handshake();
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((*listener)->Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // Any return other than 1 counts as a failed handshake.
  EXPECT_NE(SSL_connect(ssl), 1);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(fd);
  // Closing fd first ends any wait by the server, so its Handshake returns within the 10s
  // deadline.
  base::Error err = serverSide.get();
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrNoApplicationProtocol()));
}

TEST(Tls, PinMismatchRefusesBeforeAnyByteIsSent) {
  TlsServerConfig server = ServerConfig();
  TlsClientConfig client = ClientConfig(server);
  // A pin other than the server's fingerprint makes the client's check refuse the server during
  // the handshake.
  client.verifyPeer = PinPublicKey(std::string(64, '0'));
  Handshaken h = OverTcp(server, client);
  ASSERT_TRUE(h.clientErr);
  EXPECT_EQ(h.clientErr.Text(), "tls: server key does not match the pin");
  // Write runs Handshake itself, which returns the first result, so the write fails with the same
  // error and sends nothing.
  EXPECT_TRUE(h.client->WriteString("secret") == h.clientErr);
  // The server never sees application data, whatever its handshake says.
  if (!h.serverErr) {
    uint8_t buf[16];
    // Whatever the server thought of the handshake, no application record reached it, so this read
    // must fail.
    auto n = h.server->Read(buf);
    EXPECT_FALSE(n.ok());
  }
}

// The hook receives the server's chain as sent and its own error text becomes the client's
// handshake error verbatim.
TEST(Tls, HookSeesTheChainAndItsErrorIsTheHandshakeError) {
  TlsServerConfig server = ServerConfig();
  TlsClientConfig client = ClientConfig(server);
  std::vector<Certificate> seen;
  client.verifyPeer = [&](const std::vector<Certificate>& chain) {
    seen = chain;
    return base::Error("relay certificate does not match the pin");
  };
  Handshaken h = OverTcp(server, client);
  EXPECT_EQ(h.clientErr.Text(), "relay certificate does not match the pin");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0] == server.certificate.Leaf());

  // With no verifyPeer the client refuses every server, so this handshake must fail.
  client.verifyPeer = nullptr;
  h = OverTcp(server, client);
  EXPECT_TRUE(h.clientErr);
}

TEST(Tls, TrustPoolChecksAnchorAndHost) {
  auto root = TestCa::Root("Relay CA");
  ASSERT_TRUE(root.ok());
  CertOptions opts;
  opts.commonName = "relay";
  opts.dnsNames = {"localhost"};
  opts.extKeyUsage = {std::string(kOidServerAuth)};
  // No ALPN on the server, so the client's empty offer yields no protocol and no mismatch.
  TlsServerConfig server{*root->Issue(opts), {}, ClientAuth::kNone};
  CertPool pool;
  pool.Add(root->cert);
  TlsClientConfig client = ClientConfig(server);

  client.verifyPeer = TrustPool(pool, "localhost");
  // Verifies under the right root and names localhost, so the handshake passes.
  EXPECT_FALSE(OverTcp(server, client).clientErr);
  client.verifyPeer = TrustPool(pool, "elsewhere.example");
  // Same anchor but a host the leaf doesn't name: the host check fails.
  EXPECT_TRUE(OverTcp(server, client).clientErr);
  CertPool strangers;
  // A second root made under the same name; the test expects the chain not to verify under it.
  strangers.Add(TestCa::Root("Relay CA")->cert);
  client.verifyPeer = TrustPool(strangers, "localhost");
  EXPECT_TRUE(OverTcp(server, client).clientErr);
}

TEST(Tls, WorksOverAnInMemoryPipeAndCloseSendsCloseNotify) {
  // Both handshakes start implicitly: the client's WriteString and the server's ReadFull each call
  // Handshake.
  auto [a, b] = Pipe();
  TlsServerConfig serverConfig = ServerConfig();
  std::unique_ptr<TlsConn> server = TlsConn::Server(std::move(a), serverConfig);
  std::unique_ptr<TlsConn> client = TlsConn::Client(std::move(b), ClientConfig(serverConfig, {"kiv-remote/48"}));
  auto serverSide = std::async(std::launch::async, [&] {
    uint8_t buf[5];
    KIV_RETURN_IF_ERROR(ReadFull(*server, buf));
    EXPECT_EQ(std::string(buf, buf + 5), "hello");
    return server->WriteString("world");
  });
  ASSERT_FALSE(client->WriteString("hello"));
  uint8_t buf[5];
  ASSERT_FALSE(ReadFull(*client, buf));
  EXPECT_EQ(std::string(buf, buf + 5), "world");
  EXPECT_FALSE(serverSide.get());
  EXPECT_EQ(server->NegotiatedProtocol(), "kiv-remote/48");

  // The server read is started before the client closes, so the close_notify arriving ends it with
  // ErrEOF rather than another error.
  auto eof = std::async(std::launch::async, [&] {
    uint8_t one[1];
    return server->Read(one).error();
  });
  ASSERT_FALSE(client->Close());
  EXPECT_TRUE(eof.get() == base::ErrEOF());
  // A second Close reports ErrClosed instead of sending another alert.
  EXPECT_TRUE(client->Close() == base::ErrClosed());
}

TEST(Tls, CloseSendsCloseNotifyWhenTheConnectionTakesItAndNeverWaitsForAStalledPeer) {
  // Over TCP with room in the socket buffer the alert goes out before the
  // end of the stream: one record of 24 bytes.
  TlsServerConfig serverConfig = ServerConfig();
  Handshaken h = OverTcp(serverConfig, ClientConfig(serverConfig));
  ASSERT_FALSE(h.serverErr);
  ASSERT_FALSE(h.clientErr);
  ASSERT_FALSE(h.server->Close());
  Bytes raw;
  for (;;) {
    uint8_t buf[64];
    // Reads the raw TCP stream beneath the client, so the bytes counted are exactly what the
    // server sent after the handshake, up to end of stream.
    base::Result<size_t> n = h.client->NetConn()->Read(buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(base::ErrEOF())) << n.error().Text();
      break;
    }
    raw.insert(raw.end(), buf, buf + *n);
  }
  // In TLS 1.3 the alert is encrypted inside an application_data record (outer type 0x17): 5
  // header bytes + 2 alert bytes + 1 inner type byte + 16 tag bytes = 24.
  ASSERT_EQ(raw.size(), 24u);
  EXPECT_EQ(raw[0], 0x17);

  // Over an unbuffered pipe whose reader stopped reading, nothing can be
  // taken at once: Close skips the alert instead of waiting for the reader.
  auto [a, b] = Pipe();
  std::unique_ptr<TlsConn> server = TlsConn::Server(std::move(a), serverConfig);
  std::unique_ptr<TlsConn> client = TlsConn::Client(std::move(b), ClientConfig(serverConfig, {"kiv-remote/48"}));
  // Pipe has no buffer, so the two handshakes must run on separate threads.
  auto serverSide = std::async(std::launch::async, [&] { return server->Handshake(); });
  ASSERT_FALSE(client->Handshake());
  ASSERT_FALSE(serverSide.get());
  const auto start = std::chrono::steady_clock::now();
  // Nothing reads the client end, so TryWrite can't place the alert; Close must skip it and return
  // well within 1s.
  ASSERT_FALSE(server->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Tls, DeadlineAndCloseWakeABlockedRead) {
  TlsServerConfig server = ServerConfig();
  Handshaken h = OverTcp(server, ClientConfig(server));
  ASSERT_FALSE(h.serverErr);
  ASSERT_FALSE(h.clientErr);
  // Deadline{} is passed to lift the 10s deadlines OverTcp set, so the read below can end only
  // through the later deadline.
  ASSERT_FALSE(h.client->SetDeadline(Deadline{}));
  auto timed = std::async(std::launch::async, [&] {
    uint8_t buf[4];
    return h.client->Read(buf).error();
  });
  // The sleep lets the read block first, showing that a deadline set while it waits still wakes
  // it.
  std::this_thread::sleep_for(30ms);
  ASSERT_FALSE(h.client->SetReadDeadline(After(20ms)));
  ASSERT_EQ(timed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(timed.get().Is(base::ErrTimeout()));

  // The stream is intact after a read timeout.
  ASSERT_FALSE(h.client->SetReadDeadline(Deadline{}));
  // After the timeout, a new record must decode correctly, so the timed-out read left no partial
  // state behind.
  ASSERT_FALSE(h.server->WriteString("late"));
  uint8_t buf[4];
  ASSERT_FALSE(ReadFull(*h.client, buf));
  EXPECT_EQ(std::string(buf, buf + 4), "late");

  auto closed = std::async(std::launch::async, [&] {
    uint8_t one[1];
    return h.client->Read(one).error();
  });
  std::this_thread::sleep_for(30ms);
  // Close from another thread ends the blocked read with ErrClosed.
  ASSERT_FALSE(h.client->Close());
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(closed.get().Is(base::ErrClosed()));
}

TEST(Tls, HandshakeEndsAtTheDeadlineWhenThePeerIsSilent) {
  auto listener = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  // The dialed side never sends a ClientHello, so the server's handshake can end only at its 50ms
  // deadline.
  auto silent = DialTcp("127.0.0.1:" + std::to_string((*listener)->Port()), After(5s));
  ASSERT_TRUE(silent.ok());
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok());
  std::unique_ptr<TlsConn> tls = TlsConn::Server(std::move(*conn), ServerConfig());
  ASSERT_FALSE(tls->SetDeadline(After(50ms)));
  EXPECT_TRUE(tls->Handshake().Is(base::ErrTimeout()));
}

TEST(Tls, HandshakeEndsWhenItsContextIsCanceled) {
  auto listener = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  auto silent = DialTcp("127.0.0.1:" + std::to_string((*listener)->Port()), After(5s));
  ASSERT_TRUE(silent.ok());
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.ok());
  std::unique_ptr<TlsConn> tls = TlsConn::Server(std::move(*conn), ServerConfig());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Captured by copy under a new name because C++17 lambdas can't capture structured bindings.
  auto canceller = std::async(std::launch::async, [cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  // The inner Conn has no deadline here, so only the cancelation after 30ms ends the handshake;
  // the result must be exactly ErrCanceled.
  EXPECT_TRUE(tls->Handshake(ctx) == base::ErrCanceled());
  canceller.get();
}

// Writers each send numbered messages while a reader on the same connection
// takes the echoes; every message must arrive whole and in its writer's order.
TEST(Tls, ConcurrentWritersAndOneReader) {
  // 4 writers × 200 messages = 800 messages of 1500 bytes, each echoed once by the server.
  constexpr int kWriters = 4;
  constexpr int kMessages = 200;
  constexpr size_t kSize = 1500;
  TlsServerConfig server = ServerConfig();
  Handshaken h = OverTcp(server, ClientConfig(server));
  ASSERT_FALSE(h.serverErr);
  ASSERT_FALSE(h.clientErr);
  ASSERT_FALSE(h.client->SetDeadline(After(60s)));
  ASSERT_FALSE(h.server->SetDeadline(After(60s)));

  // The echo reads whole messages and writes each back in arrival order, so if the client's writes
  // interleaved, torn messages would come back.
  auto echo = std::async(std::launch::async, [&]() -> base::Error {
    std::vector<uint8_t> msg(kSize);
    for (int i = 0; i < kWriters * kMessages; ++i) {
      KIV_RETURN_IF_ERROR(ReadFull(*h.server, msg));
      KIV_RETURN_IF_ERROR(h.server->Write(msg));
    }
    return {};
  });
  auto reader = std::async(std::launch::async, [&]() -> std::string {
    std::vector<int> next(kWriters, 0);
    std::vector<uint8_t> msg(kSize);
    for (int i = 0; i < kWriters * kMessages; ++i) {
      if (base::Error err = ReadFull(*h.client, msg)) return err.Text();
      int writer = msg[0];
      // Bytes 1 and 2 hold seq little-endian; 200 messages fit in 16 bits.
      int seq = msg[1] | msg[2] << 8;
      // next tracks each writer's expected sequence, so a message out of its writer's order is
      // caught even though writers interleave freely.
      if (writer >= kWriters || seq != next[writer]) return "out of order";
      for (size_t j = 3; j < kSize; ++j) {
        // The payload pattern is (writer + seq + j) mod 256: writer 2, seq 5 gives 10 at j = 3 and
        // 11 at j = 4, so any byte from another message breaks it.
        if (msg[j] != static_cast<uint8_t>(writer + seq + j)) return "torn message";
      }
      ++next[writer];
    }
    return "";
  });
  std::vector<std::future<base::Error>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::async(std::launch::async, [&, w]() -> base::Error {
      std::vector<uint8_t> msg(kSize);
      for (int seq = 0; seq < kMessages; ++seq) {
        msg[0] = static_cast<uint8_t>(w);
        msg[1] = static_cast<uint8_t>(seq);
        msg[2] = static_cast<uint8_t>(seq >> 8);
        for (size_t j = 3; j < kSize; ++j) msg[j] = static_cast<uint8_t>(w + seq + j);
        KIV_RETURN_IF_ERROR(h.client->Write(msg));
      }
      return {};
    }));
  }
  // Writers are joined first; then the echo and reader finish once all 800 echoes arrive.
  for (auto& w : writers) EXPECT_FALSE(w.get());
  EXPECT_FALSE(echo.get());
  EXPECT_EQ(reader.get(), "");
}

}  // namespace
}  // namespace kiv::net
