/*
 * Tests the TCP connection, the listener and the address helpers end to end over loopback. Most
 * tests bind port 0 to get a free port, dial it and accept, then check the exchanged bytes, the
 * address strings, EOF, read and write deadlines, Close waking blocked calls, dial errors and
 * context cancellation. One test runs in a child process because it lowers the descriptor limit to
 * force Accept through EMFILE. A final table checks SplitHostPort and JoinHostPort.
 */
#include "net/tcp.h"

#include <sys/resource.h>
#include <sys/time.h>
#include <csignal>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/addr.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

// The three objects of one loopback connection; the listener is kept so the port stays bound and
// tests can read its Port and Addr.
struct Pair {
  std::unique_ptr<TcpListener> listener;
  std::unique_ptr<Conn> server;
  std::unique_ptr<TcpConn> client;
};

// Sets up a connection in a fixed order: listen, dial, then accept. The dial finishes before
// Accept because the kernel completes the connection into the backlog, so one thread is enough.
// EXPECT is used because gtest's ASSERT only works in functions returning void.
Pair Connect(const std::string& listenAddr, const std::string& dialHost) {
  Pair p;
  auto listener = ListenTcp(listenAddr);
  EXPECT_TRUE(listener.ok()) << listener.error().Text();
  p.listener = std::move(*listener);
  auto client = DialTcp(JoinHostPort(dialHost, p.listener->Port()), After(5s));
  EXPECT_TRUE(client.ok()) << client.error().Text();
  p.client = std::move(*client);
  auto server = p.listener->Accept();
  EXPECT_TRUE(server.ok()) << server.error().Text();
  p.server = std::move(*server);
  return p;
}

TEST(Tcp, ExchangesBytesAndReportsGoAddresses) {
  // Addresses are checked as "host:port"; the server's remote side must equal the client's own
  // local address with its ephemeral port.
  Pair p = Connect("127.0.0.1:0", "127.0.0.1");
  std::string port = std::to_string(p.listener->Port());
  EXPECT_EQ(p.listener->Addr(), "127.0.0.1:" + port);
  EXPECT_EQ(p.client->RemoteAddr(), "127.0.0.1:" + port);
  EXPECT_EQ(p.server->LocalAddr(), "127.0.0.1:" + port);
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());

  // An empty Error converts to false, so ASSERT_FALSE checks that the write succeeded.
  ASSERT_FALSE(p.client->WriteString("hello"));
  uint8_t buf[5];
  // ReadFull keeps reading until all 5 bytes are in, since one Read may return fewer.
  ASSERT_FALSE(ReadFull(*p.server, buf));
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
}

// A listener on [::] also takes IPv4 peers; their addresses must come back in plain dotted form,
// as the IPv4 checks below show.
TEST(Tcp, DualStackListenerShowsMappedAndV6Peers) {
  auto listener = Listen(0);
  ASSERT_TRUE(listener.ok()) << listener.error().Text();
  uint16_t port = (*listener)->Port();
  EXPECT_EQ((*listener)->Addr(), "[::]:" + std::to_string(port));

  auto v4 = DialTcp("127.0.0.1:" + std::to_string(port), After(5s));
  ASSERT_TRUE(v4.ok()) << v4.error().Text();
  auto accepted4 = (*listener)->Accept();
  ASSERT_TRUE(accepted4.ok());
  EXPECT_EQ((*accepted4)->RemoteAddr(), (*v4)->LocalAddr());
  EXPECT_EQ((*accepted4)->LocalAddr(), "127.0.0.1:" + std::to_string(port));

  auto v6 = DialTcp("[::1]:" + std::to_string(port), After(5s));
  // Hosts without IPv6 loopback skip the rest rather than fail; the IPv4 checks have already run.
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().Text();
  auto accepted6 = (*listener)->Accept();
  ASSERT_TRUE(accepted6.ok());
  EXPECT_EQ((*accepted6)->LocalAddr(), "[::1]:" + std::to_string(port));
}

TEST(Tcp, ReadEndsWithEofWhenPeerCloses) {
  Pair p = Connect("127.0.0.1:0", "127.0.0.1");
  // The write and the Close come before any Read, so the byte must still arrive first: one Read
  // gives exactly 1, then the next gives ErrEOF.
  ASSERT_FALSE(p.client->WriteString("x"));
  ASSERT_FALSE(p.client->Close());
  uint8_t buf[8];
  auto n = p.server->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  auto eof = p.server->Read(buf);
  ASSERT_FALSE(eof.ok());
  EXPECT_TRUE(eof.error() == base::ErrEOF());
  // A second Close on the same connection reports ErrClosed.
  EXPECT_TRUE(p.client->Close().Is(base::ErrClosed()));
}

TEST(Tcp, PastDeadlineFailsAtOnceEvenWithDataWaiting) {
  Pair p = Connect("127.0.0.1:0", "127.0.0.1");
  ASSERT_FALSE(p.client->WriteString("data"));
  // The pause lets "data" reach the server's socket buffer, which shows that a past deadline wins
  // over input that is ready.
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(p.server->SetReadDeadline(After(-1s)));
  uint8_t buf[8];
  auto n = p.server->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(base::ErrTimeout())) << n.error().Text();
  EXPECT_NE(n.error().Text().find("i/o timeout"), std::string::npos);
  // Clearing the deadline makes the connection usable again.
  ASSERT_FALSE(p.server->SetReadDeadline(Deadline{}));
  ASSERT_FALSE(ReadFull(*p.server, std::span<uint8_t>(buf, 4)));
}

// The reader blocks with no deadline; the 50 ms pause lets it block first, and a deadline set
// later from this thread must wake it.
TEST(Tcp, DeadlineSetLaterWakesBlockedRead) {
  Pair p = Connect("127.0.0.1:0", "127.0.0.1");
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    return p.server->Read(buf).error();
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(p.server->SetReadDeadline(After(20ms)));
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reader.get().Is(base::ErrTimeout()));
}

TEST(Tcp, WriteDeadlineEndsWriteToPeerThatDoesNotRead) {
  Pair p = Connect("127.0.0.1:0", "127.0.0.1");
  ASSERT_FALSE(p.client->SetWriteDeadline(After(200ms)));
  // 64 << 20 is 67,108,864 bytes, far more than the socket buffers hold, and the server never
  // reads, so only the 200 ms deadline can end the Write.
  std::vector<uint8_t> big(64 << 20);
  base::Error err = p.client->Write(big);
  EXPECT_TRUE(err.Is(base::ErrTimeout())) << err.Text();
}

// Both calls block: the read has no data and the 64 MiB write fills the buffers. A Close from the
// main thread must end both with ErrClosed.
TEST(Tcp, CloseFromAnotherThreadWakesReadAndWrite) {
  Pair p = Connect("127.0.0.1:0", "127.0.0.1");
  auto reader = std::async(std::launch::async, [&] {
    uint8_t buf[8];
    return p.client->Read(buf).error();
  });
  auto writer = std::async(std::launch::async, [&] {
    std::vector<uint8_t> big(64 << 20);
    return p.client->Write(big);
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(p.client->Close());
  // Bounds for a loaded machine: a woken call returns at once otherwise.
  ASSERT_EQ(reader.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(reader.get().Is(base::ErrClosed()));
  base::Error werr = writer.get();
  EXPECT_TRUE(werr.Is(base::ErrClosed())) << werr.Text();
  EXPECT_NE(werr.Text().find("use of closed network connection"), std::string::npos);
}

TEST(Tcp, CloseWakesAcceptAndFreesThePort) {
  auto listener = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  uint16_t port = (*listener)->Port();
  auto accepter = std::async(std::launch::async, [&] { return (*listener)->Accept().error(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE((*listener)->Close());
  ASSERT_EQ(accepter.wait_for(5s), std::future_status::ready);
  // The error must equal ErrClosed exactly (==), not merely wrap it.
  EXPECT_TRUE(accepter.get() == base::ErrClosed());
  EXPECT_TRUE((*listener)->Accept().error() == base::ErrClosed());
  EXPECT_TRUE((*listener)->Close() == base::ErrClosed());
  // Binding the same port again must work right after Close.
  auto again = ListenTcp("127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(again.ok()) << again.error().Text();
}

// The descriptor the SIGALRM handler frees; it is a global because a signal handler cannot take
// arguments.
int spareFd = -1;

void FreeSpare(int) { close(spareFd); }

// Runs in a child process, since it lowers the descriptor limit: Accept must
// ride out EMFILE and take the connection once a descriptor is free again,
// which a timer signal does (close is safe in a handler; no thread can start
// without descriptors under the sanitizers).
void AcceptOutlastsDescriptorExhaustion() {
  // Each failed setup step exits with its own code (2 to 5), so EXPECT_EXIT shows which step
  // failed; 0 means Accept succeeded.
  auto listener = ListenTcp("127.0.0.1:0");
  if (!listener.ok()) std::_Exit(2);
  auto client = DialTcp("127.0.0.1:" + std::to_string((*listener)->Port()), After(5s));
  if (!client.ok()) std::_Exit(3);
  // dup returns the lowest free descriptor, so every number below spareFd is in use. With spareFd
  // 7 the limit becomes 8, descriptors 0 to 7 are all taken, and accept gets EMFILE.
  spareFd = dup(0);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(spareFd + 1);
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(4);
  signal(SIGALRM, FreeSpare);
  itimerval timer{};
  // A one-shot timer: it_interval is zero and it_value is 100,000 µs, so SIGALRM fires once after
  // 100 ms.
  timer.it_value.tv_usec = 100000;
  setitimer(ITIMER_REAL, &timer, nullptr);
  // Accept meets EMFILE and backs off, 5, 10, 20 ms and so on, until the handler has closed
  // spareFd; the next retry then gets a descriptor.
  auto conn = (*listener)->Accept();
  // _Exit ends the child at once, without running destructors or atexit handlers.
  std::_Exit(conn.ok() ? 0 : 5);
}

TEST(Tcp, AcceptRetriesWhenOutOfDescriptors) {
  // The "threadsafe" style runs the death test in a freshly started copy of the test binary, which
  // works even when earlier tests left threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(AcceptOutlastsDescriptorExhaustion(), testing::ExitedWithCode(0), "");
}

TEST(Tcp, DialErrors) {
  auto listener = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  std::string addr = "127.0.0.1:" + std::to_string((*listener)->Port());
  ASSERT_FALSE((*listener)->Close());
  // The listener is closed, so connecting to the port is refused; the message must have exactly
  // the form "dial tcp ADDR: connect: connection refused".
  auto refused = DialTcp(addr, After(5s));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "dial tcp " + addr + ": connect: connection refused");

  // An address without a port must fail.
  auto bad = DialTcp("127.0.0.1", After(5s));
  ASSERT_FALSE(bad.ok());
  // A deadline already past fails with ErrTimeout.
  auto past = DialTcp(addr, After(-1s));
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().Is(base::ErrTimeout()));
}

TEST(Tcp, DialWithContext) {
  auto listener = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  std::string addr = "127.0.0.1:" + std::to_string((*listener)->Port());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto conn = DialTcp(ctx, addr, After(5s));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // Once cancel has run, a dial with the same ctx must fail with ErrCanceled, even though the
  // address still accepts connections.
  cancel();
  auto late = DialTcp(ctx, addr, After(5s));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(base::ErrCanceled())) << late.error().Text();
}

TEST(Addr, SplitAndJoin) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"[::]:4771", true, "::", 4771}, {"127.0.0.1:80", true, "127.0.0.1", 80}, {":0", true, "", 0},
      {"host:65535", true, "host", 65535}, {"host:65536", false, "", 0}, {"::1:80", false, "", 0},
      {"host", false, "", 0}, {"[::1]80", false, "", 0}, {"host:", false, "", 0},
  };
  for (const Case& c : cases) {
    auto hp = SplitHostPort(c.in);
    EXPECT_EQ(hp.ok(), c.ok) << c.in;
    // Host and port are compared only when both the result and the case say success.
    if (hp.ok() && c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
  // An IPv6 host gets brackets and an IPv4 host does not.
  EXPECT_EQ(JoinHostPort("::1", 4771), "[::1]:4771");
  EXPECT_EQ(JoinHostPort("192.0.2.1", 4771), "192.0.2.1:4771");
}

}  // namespace
}  // namespace kiv::net
