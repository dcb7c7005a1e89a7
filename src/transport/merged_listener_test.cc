/*
 * Tests the merged listener against two real loopback TCP listeners and against scripted members
 * whose accepts and close errors the test controls. The scripted members let each test see exactly
 * what the merged listener pulled and closed. The checks cover routing from every member, a
 * member's accept error reaching one Accept while the other member keeps serving, Close reporting
 * only the first error and running once, and an accepted but untaken connection being closed.
 */
#include "transport/merged_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "net/pipe.h"
#include "net/tcp.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;

// A listener that hands out what the test puts in: connections or an
// accept error. Counts its Close calls; Close fails with closeError.
class ScriptedListener final : public net::Listener {
 public:
  using Item = std::variant<std::unique_ptr<net::Conn>, base::Error>;

  // Blocks in Pop until the test puts an item or Close closes the queue; a closed queue comes back
  // as ErrClosed, as from a closed real listener. taken counts both connections and errors, so a
  // test can tell when the merged listener's accept thread has pulled an item.
  base::Result<std::unique_ptr<net::Conn>> Accept() override {
    base::Result<Item> item = items_.Pop(base::Context::Background());
    if (!item.ok()) return base::ErrClosed();
    taken.fetch_add(1);
    if (auto* err = std::get_if<base::Error>(&*item)) return *err;
    return std::move(std::get<std::unique_ptr<net::Conn>>(*item));
  }
  // Closing the queue is what wakes an Accept blocked in Pop, letting the merged listener's accept
  // thread for this member return.
  base::Error Close() override {
    closes.fetch_add(1);
    items_.Close();
    return closeError;
  }
  std::string Addr() const override { return addr; }

  // The queue holds 8 items; a full queue fails the test instead of blocking the caller.
  void Put(Item item) { ASSERT_TRUE(items_.TryPush(item)); }

  std::string addr = "scripted";
  base::Error closeError;
  std::atomic<int> taken{0};
  std::atomic<int> closes{0};

 private:
  base::Queue<Item> items_{8};
};

std::string PortAddress(const net::TcpListener& listener) {
  return "127.0.0.1:" + std::to_string(listener.Port());
}

TEST(MergedListener, AcceptsFromEveryMemberAndClosesThemAll) {
  auto lan = net::ListenTcp("127.0.0.1:0");
  auto relay = net::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(lan.ok() && relay.ok());
  std::shared_ptr<net::TcpListener> first = std::move(*lan);
  std::shared_ptr<net::TcpListener> second = std::move(*relay);
  std::unique_ptr<net::Listener> merged = Listeners({first, second});
  EXPECT_EQ(merged->Addr(), first->Addr());

  // A client on each member says which one it came through.
  for (const auto& [member, name] : {std::pair{first, "lan"}, std::pair{second, "relay"}}) {
    // Each client dials and writes its name before Accept is called, so the one connection waiting
    // is this client's and the bytes read back name the member it came through.
    auto client = net::DialTcp(PortAddress(*member), net::After(5s));
    ASSERT_TRUE(client.ok());
    ASSERT_FALSE((*client)->WriteString(name));
    auto conn = merged->Accept();
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    std::string got(std::string_view(name).size(), '\0');
    ASSERT_FALSE((*conn)->SetReadDeadline(net::After(5s)));
    ASSERT_FALSE(net::ReadFull(**conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, name);
  }

  EXPECT_FALSE(merged->Close());
  for (const auto& member : {first, second}) {
    // Closing the merged listener must have closed the member itself, so the member's own Accept
    // fails too.
    EXPECT_TRUE(member->Accept().error().Is(base::ErrClosed()));
    // The socket goes once the member's accept thread has left it.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Dialing keeps succeeding until the member's socket is really gone, so this retries every 5ms
    // for up to 5 seconds before the final check.
    while (net::DialTcp(PortAddress(*member), net::After(1s)).ok() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(net::DialTcp(PortAddress(*member), net::After(1s)).ok()) << "nobody listens any more";
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(merged->Accept().error().Is(base::ErrClosed()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(MergedListener, MemberFailureReachesOneAcceptAndOthersGoOn) {
  auto lan = std::make_shared<ScriptedListener>();
  auto relay = std::make_shared<ScriptedListener>();
  std::unique_ptr<net::Listener> merged = Listeners({lan, relay});
  const base::Error stopped("relay: client stopped");
  // The error is queued on the relay member only, so the first Accept can only return it.
  relay->Put(stopped);
  base::Result<std::unique_ptr<net::Conn>> failed = merged->Accept();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error() == stopped);

  // The failed member accepts no more; the other one still serves.
  relay->Put(net::Pipe().first);
  auto [conn, peer] = net::Pipe();
  net::Conn* raw = conn.get();
  lan->Put(std::move(conn));
  base::Result<std::unique_ptr<net::Conn>> next = merged->Accept();
  ASSERT_TRUE(next.ok()) << next.error().Text();
  // The raw pointer shows the merged listener hands over the very connection object the lan member
  // produced.
  EXPECT_EQ(next->get(), raw);
  EXPECT_EQ(relay->taken.load(), 1);
  EXPECT_EQ(lan->closes.load(), 0) << "a failing member closes nothing";
}

TEST(MergedListener, CloseOnceClosesEveryMemberAndReportsTheFirstError) {
  auto lan = std::make_shared<ScriptedListener>();
  auto relay = std::make_shared<ScriptedListener>();
  lan->closeError = base::Error("lan close failed");
  relay->closeError = base::Error("relay close failed");
  std::unique_ptr<net::Listener> merged = Listeners({lan, relay});
  // Both members fail their close; only the first member's text comes back.
  EXPECT_EQ(merged->Close().Text(), "lan close failed");
  EXPECT_FALSE(merged->Close()) << "the second Close does nothing";
  EXPECT_EQ(lan->closes.load(), 1);
  EXPECT_EQ(relay->closes.load(), 1);
}

TEST(MergedListener, CloseClosesAConnectionNotYetHandedOver) {
  auto member = std::make_shared<ScriptedListener>();
  std::unique_ptr<net::Listener> merged = Listeners({member});
  auto [conn, peer] = net::Pipe();
  member->Put(std::move(conn));
  while (member->taken.load() == 0) std::this_thread::sleep_for(1ms);

  // Nobody accepts it; Close must not leave it open.
  ASSERT_FALSE(merged->Close());
  // Waiting on taken above means the merged listener already held the connection, so this EOF
  // comes from Close closing it.
  ASSERT_FALSE(peer->SetReadDeadline(net::After(5s)));
  uint8_t byte;
  EXPECT_TRUE(peer->Read(std::span(&byte, 1)).error().Is(base::ErrEOF()));
  EXPECT_TRUE(merged->Accept().error().Is(base::ErrClosed()));
}

TEST(MergedListener, CloseWakesABlockedAccept) {
  auto member = std::make_shared<ScriptedListener>();
  std::unique_ptr<net::Listener> merged = Listeners({member});
  auto accepting = std::async(std::launch::async, [&] { return merged->Accept(); });
  // The 50ms timeout shows Accept really blocks while no member has anything.
  EXPECT_EQ(accepting.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(merged->Close());
  EXPECT_TRUE(accepting.get().error().Is(base::ErrClosed()));
}

}  // namespace
}  // namespace kiv::transport
