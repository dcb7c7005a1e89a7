/*
 * Tests for relay::Conn, the byte stream an agent gets over a relay WebSocket, and for the agent's
 * handling of relay openings, sync channels and AI grant renewal. ConnFixture builds a Conn on the
 * agent half of an in-process WebSocketPair, and the test plays the relay half through RelayConn,
 * so each test can script what the relay sends and check what arrives. Opening runs a whole agent
 * against a FakeRelay and keeps the agent's login connection for sending "open" messages.
 * GrantFixture supplies a P-256 key, a self-signed certificate for it and an AIGrant for the
 * renewal tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "net/test_certs.h"
#include "net/websocket.h"
#include "relay/agent.h"
#include "relay/agent_run.h"
#include "relay/ai_grant.h"
#include "relay/conn.h"
#include "relay/fake_relay.h"
#include "transport/relay_probe.h"

namespace kiv::relay {
namespace {

using namespace std::chrono_literals;
using relaytest::AgentRun;
using relaytest::FakeRelay;
using relaytest::FakeRelayOptions;
using relaytest::RelayConn;
using relaytest::TestIdentity;
using relaytest::WebSocketPair;

// Views text as the byte span that Conn::Write takes.
std::span<const uint8_t> Bytes(std::string_view text) { return net::AsBytes(text); }

// Does exactly one Read into a buffer of size bytes and trims the string to the count returned, so
// a result shows how much a single Read gave; a Read error comes back unchanged through
// KIV_ASSIGN_OR_RETURN.
base::Result<std::string> ReadText(Conn& conn, size_t size) {
  std::string buf(size, '\0');
  KIV_ASSIGN_OR_RETURN(size_t n, conn.Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}));
  buf.resize(n);
  return buf;
}

// A relay::Conn over an in-process WebSocket whose relay side the test
// drives.
struct ConnFixture {
  WebSocketPair pair;
  std::unique_ptr<Conn> conn;

  // Local and remote share the relay address and host but differ in peer key, so
  // ProbesAndAddresses can tell which side each accessor reports. betweenLooks is handed to the
  // Conn unchanged; AnEndBetweenTheReadersTwoLooksStillGivesItsReason uses it to act inside a
  // waiting Read.
  explicit ConnFixture(base::Clock& clock = base::SystemClock(), Timings timings = {},
                       std::function<void(const base::Context&)> betweenLooks = nullptr) {
    Conn::Setup setup;
    setup.ws = pair.agent;
    setup.local = {"relay.example:4223", "relay.example", "agent-key"};
    setup.remote = {"relay.example:4223", "relay.example", "viewer-key"};
    setup.session = "relay-session";
    setup.timings = timings;
    setup.clock = &clock;
    setup.betweenLooks = std::move(betweenLooks);
    conn = std::make_unique<Conn>(std::move(setup));
  }
  RelayConn& relay() { return *pair.relay; }
};

TEST(RelayConn, ReadsKeepMessageBoundariesAgainstSmallBuffers) {
  ConnFixture f;
  std::string big(kDataMessageLimit, 'a');
  // Letters cycle through the alphabet by offset, so a slice taken from the wrong place, or joined
  // to the next message, cannot compare equal.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_FALSE(f.relay().SendBinary(big));
  ASSERT_FALSE(f.relay().SendBinary("tail!"));
  auto first = ReadText(*f.conn, 10);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(*first, big.substr(0, 10));
  // The rest of the first message, never joined to the next one.
  auto rest = ReadText(*f.conn, 2 * kDataMessageLimit);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, big.substr(10));
  EXPECT_EQ(ReadText(*f.conn, 100).value(), "tail!");
  // A Read with an empty buffer returns 0 bytes and no error even though nothing is queued.
  EXPECT_EQ(f.conn->Read({}).value(), 0u);
}

TEST(RelayConn, WritesGoOutInMessagesOfAtMost32768Bytes) {
  ConnFixture f;
  // With kDataMessageLimit at 32768, 65537 bytes must split into 32768 + 32768 + 1.
  std::string data(2 * kDataMessageLimit + 1, 'x');
  // A distinct last byte proves that the single-byte third message is the tail of the data and
  // that nothing was reordered.
  data.back() = 'z';
  ASSERT_FALSE(f.conn->Write(Bytes(data)));
  std::vector<size_t> sizes;
  std::string joined;
  for (int i = 0; i < 3; ++i) {
    auto msg = f.relay().NextBinary(20s);
    ASSERT_TRUE(msg);
    sizes.push_back(msg->size());
    joined += *msg;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{32768, 32768, 1}));
  EXPECT_EQ(joined, data);
  // Writing nothing succeeds and sends no message at all, which the 100 ms wait for a binary
  // message confirms.
  ASSERT_FALSE(f.conn->Write({}));
  EXPECT_FALSE(f.relay().NextBinary(100ms));
}

// Each way the relay can end the stream, with the error Read must then report: only close codes
// 1000 and 1001 count as a plain EOF; any other close code, a text message, an empty binary
// message, a message over the limit or a dropped connection each give their own text.
TEST(RelayConn, WhatEndsTheStream) {
  struct Case {
    std::string name;
    std::function<base::Error(RelayConn&)> send;
    std::string error;
  };
  std::vector<Case> cases = {
      {"close 1000", [](RelayConn& r) { return r.SendClose(1000); }, "EOF"},
      {"close 1001", [](RelayConn& r) { return r.SendClose(1001); }, "EOF"},
      {"close 4000", [](RelayConn& r) { return r.SendClose(4000); }, "websocket: close 4000"},
      {"text message", [](RelayConn& r) { return r.SendText("{}"); }, "relay sent an invalid data message"},
      {"empty binary message", [](RelayConn& r) { return r.SendBinary(""); }, "relay sent an invalid data message"},
      {"message over 32768 bytes", [](RelayConn& r) { return r.SendBinary(std::string(kDataMessageLimit + 1, 'x')); },
       "websocket: read limit exceeded"},
      {"dropped connection", [](RelayConn& r) {
         // Drops the connection without a close message; the empty Error lets the ASSERT_FALSE
         // below pass.
         r.Close();
         return base::Error();
       },
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnFixture f;
    ASSERT_FALSE(f.relay().SendBinary("before"));
    ASSERT_FALSE(c.send(f.relay()));
    // What came before the end is still read first.
    EXPECT_EQ(ReadText(*f.conn, 100).value(), "before");
    auto end = ReadText(*f.conn, 100);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().Text(), c.error);
    // Only the two EOF cases may match base::ErrEOF(); the other endings must not look like a
    // normal end.
    EXPECT_EQ(end.error().Is(base::ErrEOF()), c.error == "EOF");
    // The end of reading closes the Conn: writes are refused.
    EXPECT_TRUE(f.conn->Write(Bytes("late")).Is(base::ErrClosed()));
  }
}

// The pump closes the Conn right after it ends the queue, so a Read may find
// the Conn closed while the queue still looked open a moment before: it still
// tells why reading ended, never that the owner closed the Conn. Deadline
// changes keep the waiting Read looking at both again and again, so that the
// end falls between the two looks in some of the runs.
TEST(RelayConn, AReaderThatSeesTheEndsCloseFirstStillGetsItsReason) {
  Timings timings;
  // With CloseDelay at zero the Conn does not hold back its close message, so each of the 1000
  // runs finishes quickly.
  timings.CloseDelay = 0ms;
  for (int i = 0; i < 1000; ++i) {
    // Even runs drop the connection, odd runs send close 4000, so both ending paths race the
    // reader.
    const bool dropped = i % 2 == 0;
    SCOPED_TRACE(i);
    ConnFixture f(base::SystemClock(), timings);
    std::atomic<bool> read{false};
    // Clearing the deadline over and over until the Read returns keeps waking the waiting Read, so
    // it looks at the queue and at the Conn's end many times while the stream ends.
    std::thread nudging([&] {
      while (!read) static_cast<void>(f.conn->SetReadDeadline(net::Deadline{}));
    });
    std::promise<void> reads;
    auto reading = std::async(std::launch::async, [&] {
      // Signals just before the Read starts, so the stream is ended while the Read is about to
      // wait, not long before it.
      reads.set_value();
      auto result = ReadText(*f.conn, 100);
      read = true;
      return result;
    });
    reads.get_future().wait();
    if (dropped) {
      f.relay().Close();
    } else {
      EXPECT_FALSE(f.relay().SendClose(4000));
    }
    auto end = reading.get();
    // The nudging thread stops once read is true, so the join cannot hang after the Read has
    // returned.
    nudging.join();
    ASSERT_FALSE(end.ok());
    ASSERT_EQ(end.error().Text(),
              dropped ? "websocket: close 1006 (abnormal closure): unexpected EOF" : "websocket: close 4000");
  }
}

// The same race made to happen every time: the stream ends just after a
// waiting Read looked at the queue and found it open, and before it looks at
// the Conn's end, which the pump has set by then.
TEST(RelayConn, AnEndBetweenTheReadersTwoLooksStillGivesItsReason) {
  struct Case {
    std::string name;
    std::function<base::Error(RelayConn&)> end;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dropped connection", [](RelayConn& r) {
         r.Close();
         return base::Error();
       },
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"close 4000", [](RelayConn& r) { return r.SendClose(4000); }, "websocket: close 4000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook captures this pointer by reference; it is set right after the fixture is built and
    // before the Read that calls the hook.
    RelayConn* relay = nullptr;
    std::atomic<int> looks{0};
    bool closedBetween = false;
    ConnFixture f(base::SystemClock(), {}, [&](const base::Context& closed) {
      // Only the first look ends the stream; later calls return at once so the Read can finish.
      if (looks++ != 0) return;
      EXPECT_FALSE(c.end(*relay));
      // base::Wait returning 0 is taken to mean closed.Done() fired before the 10 s timer, that
      // is, the pump had ended the Conn before the Read's second look.
      closedBetween = base::Wait(closed.Done(), base::After(base::SystemClock(), 10s)) == 0;
    });
    relay = &f.relay();
    auto end = ReadText(*f.conn, 100);
    ASSERT_TRUE(closedBetween) << "the pump did not end the Conn within 10 s";
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().Text(), c.error);
  }
}

// However the Conn ended, and whichever of its tasks finished last, the
// WebSocket and the connection under it are gone once its destructor has
// returned. The race lasts a moment, hence the many Conns.
TEST(RelayConn, NothingOfItOutlivesItsDestructor) {
  Timings timings;
  timings.CloseDelay = 0ms;
  enum class End { kDestructor, kClose, kDroppedByTheRelay };
  // The 300 runs cycle through the three endings, 100 runs each.
  for (int i = 0; i < 300; ++i) {
    const End end = static_cast<End>(i % 3);
    SCOPED_TRACE(i);
    WebSocketPair pair;
    // Weak pointers watch the WebSocket and its network connection without holding them;
    // pair.agent is moved into the Setup, so after conn.reset() only the Conn and its tasks could
    // still keep them alive.
    std::weak_ptr<net::WebSocket> ws = pair.agent;
    std::weak_ptr<net::Conn> network = pair.agent->NetConn();
    Conn::Setup setup;
    setup.ws = std::move(pair.agent);
    setup.timings = timings;
    auto conn = std::make_unique<Conn>(std::move(setup));
    if (end == End::kClose) {
      ASSERT_FALSE(conn->Close());
    }
    if (end == End::kDroppedByTheRelay) {
      pair.relay->Close();
      // The failed Read makes sure the Conn has taken in the drop before it is destroyed.
      ASSERT_FALSE(ReadText(*conn, 10).ok());
    }
    conn.reset();
    ASSERT_TRUE(ws.expired());
    ASSERT_TRUE(network.expired());
  }
}

TEST(RelayConn, CloseRefusesWritesAndSendsTheCloseMessage300msLater) {
  base::FakeClock clock;
  ConnFixture f(clock);
  ASSERT_FALSE(f.conn->Close());
  // A second Close is not an error.
  ASSERT_FALSE(f.conn->Close());
  EXPECT_TRUE(f.conn->Write(Bytes("after close")).Is(base::ErrClosed()));
  // After Close, a Read with nothing queued reports ErrClosed rather than waiting.
  EXPECT_TRUE(ReadText(*f.conn, 10).error().Is(base::ErrClosed()));
  // Waiting until the Conn has set its one timer keeps the Advance calls below from running before
  // that timer exists.
  clock.WaitForTimers(1);
  // At 299 ms no close message may have gone out; one more millisecond must send close 1000 and no
  // further data.
  clock.Advance(299ms);
  EXPECT_FALSE(f.relay().NextClose(100ms));
  clock.Advance(1ms);
  EXPECT_EQ(f.relay().NextClose(20s), std::optional<int>(1000));
  EXPECT_FALSE(f.relay().NextBinary(100ms));
  EXPECT_TRUE(f.relay().WaitEnded(20s));
}

TEST(RelayConn, CloseWakesABlockedReadButQueuedMessagesComeFirst) {
  ConnFixture f;
  // The read starts with nothing queued, so it blocks until Close; the 50 ms wait checks that it
  // is really blocked.
  auto reading = std::async(std::launch::async, [&] { return ReadText(*f.conn, 10); });
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(f.conn->Close());
  EXPECT_TRUE(reading.get().error().Is(base::ErrClosed()));

  ConnFixture g;
  ASSERT_FALSE(g.relay().SendBinary("queued"));
  ASSERT_FALSE(g.relay().Ping("sync"));  // the pong proves the message is queued
  ASSERT_EQ(g.relay().NextPong(20s), std::optional<std::string>("sync"));
  ASSERT_FALSE(g.conn->Close());
  // A message queued before Close is still delivered; only after the queue is empty does Read
  // report ErrClosed.
  EXPECT_EQ(ReadText(*g.conn, 100).value(), "queued");
  EXPECT_TRUE(ReadText(*g.conn, 100).error().Is(base::ErrClosed()));
}

TEST(RelayConn, ReadDeadlines) {
  ConnFixture f;
  // A deadline already in the past makes a Read with nothing queued fail with ErrTimeout at once;
  // an empty Deadline removes the deadline again.
  ASSERT_FALSE(f.conn->SetReadDeadline(net::After(-1s)));
  EXPECT_TRUE(ReadText(*f.conn, 10).error().Is(base::ErrTimeout()));
  // Bytes of a message already taken are given even after the deadline.
  ASSERT_FALSE(f.conn->SetReadDeadline(net::Deadline{}));
  ASSERT_FALSE(f.relay().SendBinary("0123456789"));
  // Reading 4 of 10 bytes leaves the remaining 6 held in the Conn, which the next Read returns
  // despite the expired deadline.
  EXPECT_EQ(ReadText(*f.conn, 4).value(), "0123");
  ASSERT_FALSE(f.conn->SetReadDeadline(net::After(-1s)));
  EXPECT_EQ(ReadText(*f.conn, 100).value(), "456789");
  EXPECT_TRUE(ReadText(*f.conn, 10).error().Is(base::ErrTimeout()));
  // A deadline set while a Read waits applies to it.
  ASSERT_FALSE(f.conn->SetReadDeadline(net::Deadline{}));
  auto reading = std::async(std::launch::async, [&] { return ReadText(*f.conn, 10); });
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  // A 20 ms deadline set from another thread ends the Read that is already waiting.
  ASSERT_FALSE(f.conn->SetReadDeadline(net::After(20ms)));
  EXPECT_TRUE(reading.get().error().Is(base::ErrTimeout()));
  // The Conn stays usable.
  ASSERT_FALSE(f.conn->SetReadDeadline(net::After(5s)));
  ASSERT_FALSE(f.relay().SendBinary("again"));
  EXPECT_EQ(ReadText(*f.conn, 100).value(), "again");
}

TEST(RelayConn, SilenceEndsReadingUnlessTheRelayPings) {
  Timings timings;
  // The bound is real time: wide enough that each ping and its pong fit in
  // well before it on a loaded machine.
  timings.Silence = 1500ms;
  // Four pings 750 ms apart keep the Conn alive for about 3 s, twice the 1500 ms silence bound, so
  // only the pings can be what prevents the silence timeout.
  ConnFixture f(base::SystemClock(), timings);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(750ms);
    ASSERT_FALSE(f.relay().Ping("p" + std::to_string(i)));
    EXPECT_EQ(f.relay().NextPong(20s), std::optional<std::string>("p" + std::to_string(i)));
  }
  ASSERT_FALSE(f.relay().SendBinary("alive"));
  EXPECT_EQ(ReadText(*f.conn, 100).value(), "alive");
  // After the last message the relay stays silent, so this Read ends with ErrTimeout once the
  // silence bound passes.
  auto end = ReadText(*f.conn, 100);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(end.error().Is(base::ErrTimeout())) << end.error().Text();
}

TEST(RelayConn, ProbesAndAddresses) {
  ConnFixture f;
  EXPECT_EQ(f.conn->RelayPeer(), "viewer-key");
  EXPECT_EQ(f.conn->RelaySession(), "relay-session");
  EXPECT_EQ(f.conn->SyncAttempt(), 0u);
  // Both addresses read "via" plus the relay host, and RelayPeer is the remote peer key, not the
  // local one.
  EXPECT_EQ(f.conn->RemoteAddr(), "via relay.example");
  EXPECT_EQ(f.conn->LocalAddr(), "via relay.example");
  EXPECT_EQ(f.conn->Local().Peer, "agent-key");
  EXPECT_EQ(transport::Relayed(*f.conn), std::optional<std::string>("viewer-key"));
  EXPECT_EQ(transport::RelaySessionOf(*f.conn), std::optional<std::string>("relay-session"));
  // This Conn was built without a sync listener or sync route, so both sync calls fail with these
  // texts.
  EXPECT_EQ(f.conn->AcceptSync(base::Context::Background(), 1).Text(), "no relay sync listener");
  EXPECT_EQ(f.conn->DialSync(base::Context::Background(), 1).error().Text(), "no relay sync route");
}

TEST(RelayConn, SyncAttemptZeroIsRefusedBeforeAnythingIsSent) {
  FakeRelay relay;
  SyncRoute route;
  route.Endpoint = relay.endpoint();
  route.Identity = TestIdentity();
  route.Base.Role = "agent_data";
  route.Base.Session = "s";
  // dialSync refuses attempt 0 before it makes any connection.
  EXPECT_EQ(dialSync(base::Context::Background(), route, 0).error().Text(), "invalid sync attempt");

  WebSocketPair pair;
  Conn::Setup setup;
  setup.ws = pair.agent;
  setup.syncRoute = std::make_shared<SyncRoute>(route);
  Conn conn(std::move(setup));
  // Even with a sync route set, DialSync with attempt 0 gives "no relay sync route", and
  // relay.Connections() staying 0 shows neither call reached the relay.
  EXPECT_EQ(conn.DialSync(base::Context::Background(), 0).error().Text(), "no relay sync route");
  EXPECT_EQ(relay.Connections(), 0);
}

// An agent logged in to a fake relay, and the relay's side of the login.
struct Opening {
  FakeRelay relay;
  std::unique_ptr<AgentRun> run;
  std::shared_ptr<RelayConn> control;

  // Starts the agent against the relay, optionally changing its config first, and waits up to 5 s
  // for its login; control is null if no login came, which every test asserts.
  explicit Opening(FakeRelayOptions options, std::function<void(AgentConfig&)> change = nullptr)
      : relay(std::move(options)) {
    run = std::make_unique<AgentRun>(relay.endpoint(), std::move(change));
    control = relay.NextLogin(5s);
  }
  // Stops the agent explicitly before the members are destroyed, so the agent is gone before
  // control and the relay are released.
  ~Opening() { run.reset(); }

  // Builds the open message by plain concatenation, so session and viewer must not contain quotes
  // or backslashes.
  base::Error Open(const std::string& session, const std::string& viewer) {
    return control->SendText(R"({"type":"open","session":")" + session + R"(","viewer":")" + viewer +
                             R"(","group_id":"group-1"})");
  }
};

TEST(RelayOpening, AFifthOpeningIsDeniedAtOnce) {
  FakeRelayOptions options;
  options.ready = "";  // every opening waits for a "ready" that never comes
  Opening o(options);
  ASSERT_TRUE(o.control);
  // Four openings fill what the agent accepts; each opening asks the relay for two data
  // connections, control and video, giving the 8 checked below.
  for (int i = 1; i <= 4; ++i) ASSERT_FALSE(o.Open("s" + std::to_string(i), "viewer-" + std::to_string(i)));
  std::vector<std::string> opened;
  for (int i = 0; i < 8; ++i) {
    auto data = o.relay.NextData(5s);
    ASSERT_TRUE(data) << i;
    opened.push_back(data->HelloValue("session") + "/" + data->HelloValue("channel"));
  }
  // Sorted because the eight data connections arrive in no fixed order.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"s1/control", "s1/video", "s2/control", "s2/video", "s3/control",
                                              "s3/video", "s4/control", "s4/video"}));
  ASSERT_FALSE(o.Open("s5", "viewer-5"));
  // The fifth opening is answered with a deny on the login connection and starts no data
  // connection.
  EXPECT_EQ(o.control->NextText(20s), std::optional<std::string>(R"({"session":"s5","type":"deny"})"));
  EXPECT_FALSE(o.relay.NextData(200ms));
}

TEST(RelayOpening, AdmissionRefusalIsDeniedButAClockDifferenceGoesOn) {
  FakeRelayOptions options;
  options.ready = "";
  Opening o(options, [](AgentConfig& c) {
    // Viewers whose names start with "refused" fail admission with ErrNotTrusted; those starting
    // with "skewed" get a ClockError of 7 minutes, which must only be logged.
    c.Admit = [](const Open& req) -> base::Error {
      if (req.Viewer.starts_with("refused")) return ErrNotTrusted();
      if (req.Viewer.starts_with("skewed")) return ClockErrorOf(ClockError{std::chrono::minutes(7), true, ""});
      return {};
    };
  });
  ASSERT_TRUE(o.control);
  ASSERT_FALSE(o.Open("s-refused", "refused-viewer"));
  EXPECT_EQ(o.control->NextText(20s), std::optional<std::string>(R"({"session":"s-refused","type":"deny"})"));
  // A refused viewer gets a deny, a log line and no data connections.
  EXPECT_TRUE(o.run->rec.HasLine("[RELAY] declined viewer refused-"));
  EXPECT_FALSE(o.relay.NextData(200ms));

  ASSERT_FALSE(o.Open("s-skewed", "skewed-viewer"));
  // The expected line shows the viewer name cut to "skewed-v"; the opening still goes on and opens
  // its two agent_data connections with no deny.
  EXPECT_TRUE(o.run->rec.HasLine("[RELAY] viewer skewed-v: this computer's clock is at least 7 minutes behind"));
  auto first = o.relay.NextData(5s);
  auto second = o.relay.NextData(5s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->HelloValue("session"), "s-skewed");
  EXPECT_EQ(first->HelloValue("role"), "agent_data");
  EXPECT_FALSE(o.control->NextText(200ms));
}

TEST(RelayOpening, AFailedDataPairIsLoggedNotDenied) {
  struct Case {
    std::string name;
    FakeRelayOptions options;
    std::string error;
  };
  std::vector<Case> cases(2);
  // One case answers the data hello with a reply of another type, the other sends something other
  // than ready.
  cases[0] = {"reply of another type", {}, "relay sent an unexpected data reply"};
  cases[0].options.dataReply = R"({"type":"busy"})";
  cases[1] = {"message before ready", {}, "relay sent an unexpected message before ready"};
  cases[1].options.ready = R"({"type":"later"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opening o(c.options);
    ASSERT_TRUE(o.control);
    ASSERT_FALSE(o.Open("s1", "viewer-1"));
    // The first failure ends the other connection too; both errors are
    // joined on one line each.
    const std::string prefix = "[RELAY] session with viewer viewer-1 did not start: ";
    EXPECT_TRUE(o.run->rec.WaitFor([&] {
      for (const std::string& line : o.run->rec.lines) {
        if (line.starts_with(prefix) && line.find(c.error) != std::string::npos &&
            line.find('\n') != std::string::npos) {
          return true;
        }
      }
      return false;
    }));
    // A failed pair is only logged: no deny is sent to the relay.
    EXPECT_FALSE(o.control->NextText(200ms));
  }
}

TEST(RelayOpening, NobodyAcceptingWithin15SecondsClosesBothConnections) {
  Opening o({});
  ASSERT_TRUE(o.control);
  ASSERT_FALSE(o.Open("s1", "viewer-1"));
  auto video = o.relay.NextData(5s);
  auto control = o.relay.NextData(5s);
  ASSERT_TRUE(video && control);
  // A ping after the "ready" is answered only once the Conn reads: both
  // connections are then waiting for an Accept.
  for (const auto& data : {video, control}) {
    ASSERT_FALSE(data->Ping("handed"));
    ASSERT_EQ(data->NextPong(5s), std::optional<std::string>("handed"));
  }
  // Advances the agent's own clock, so the 15 s accept timeout passes without real waiting.
  o.run->clock.Advance(15s);
  EXPECT_EQ(video->NextClose(20s), std::optional<int>(1000));
  EXPECT_EQ(control->NextClose(20s), std::optional<int>(1000));
  EXPECT_FALSE(o.control->NextText(100ms));
  // The agent may still be adding log lines, so they are read under rec.mu.
  std::lock_guard lock(o.run->rec.mu);
  // An opening that timed out waiting for Accept is not reported as having failed to start.
  for (const std::string& line : o.run->rec.lines) EXPECT_EQ(line.find("did not start"), std::string::npos) << line;
}

TEST(RelayOpening, AcceptedConnectionsCarryTheViewerAndOpenSync) {
  Opening o({});
  ASSERT_TRUE(o.control);
  std::unique_ptr<net::Listener> listener = o.run->agent->Listener();
  ASSERT_FALSE(o.Open("s1", "viewer-1"));
  auto video = listener->Accept();
  auto control = listener->Accept();
  ASSERT_TRUE(video.ok() && control.ok());
  // The listener hands out net connections; the test expects both to be relay Conns carrying the
  // viewer, the session and both endpoints.
  auto* v = dynamic_cast<Conn*>(video->get());
  auto* c = dynamic_cast<Conn*>(control->get());
  ASSERT_TRUE(v && c);
  EXPECT_EQ(v->RelayPeer(), "viewer-1");
  EXPECT_EQ(v->RelaySession(), "s1");
  EXPECT_EQ(v->Local().Peer, o.run->agent->Fingerprint());
  EXPECT_EQ(v->Remote().Relay, o.relay.endpoint().Address());
  std::shared_ptr<RelayConn> relayVideo = o.relay.NextData(5s);
  std::shared_ptr<RelayConn> relayControl = o.relay.NextData(5s);
  ASSERT_TRUE(relayVideo && relayControl);
  // The relay's data connections arrive in either order, so they are swapped by their channel
  // hello until relayVideo is the video one.
  if (relayVideo->HelloValue("channel") != "video") std::swap(relayVideo, relayControl);
  EXPECT_EQ(relayControl->HelloValue("channel"), "control");
  // Writing on the first accepted Conn must reach the relay's video connection.
  ASSERT_FALSE(v->Write(Bytes("to the viewer")));
  EXPECT_EQ(relayVideo->NextBinary(20s), std::optional<std::string>("to the viewer"));

  // AcceptSync on the control Conn runs in another thread because the sync Conn it opens must be
  // taken from the same listener here.
  auto syncing = std::async(std::launch::async, [&] { return c->AcceptSync(base::Context::Background(), 3); });
  auto sync = listener->Accept();
  ASSERT_TRUE(sync.ok());
  EXPECT_FALSE(syncing.get());
  auto* s = dynamic_cast<Conn*>(sync->get());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SyncAttempt(), 3u);
  EXPECT_EQ(s->RelaySession(), "s1");
  EXPECT_EQ(s->RelayPeer(), "viewer-1");
  // A sync Conn has no sync route of its own, so it cannot dial a further sync.
  EXPECT_EQ(s->DialSync(base::Context::Background(), 4).error().Text(), "no relay sync route");
  std::shared_ptr<RelayConn> relaySync = o.relay.NextData(5s);
  ASSERT_TRUE(relaySync);
  EXPECT_EQ(relaySync->HelloValue("channel"), "sync");
  // The attempt number given to AcceptSync reaches the relay in the sync hello as text.
  EXPECT_EQ(relaySync->HelloValue("attempt"), "3");
  EXPECT_EQ(relaySync->HelloValue("session"), "s1");
  ASSERT_FALSE(listener->Close());
}

TEST(RelayOpening, SyncRepliesThatFail) {
  struct Case {
    std::string name;
    FakeRelayOptions options;
    std::string error;
  };
  std::vector<Case> cases(3);
  cases[0] = {"another computer's key", {}, "relay sent an unexpected sync reply"};
  // The relay presents a 64-character fingerprint that is not the one the agent expects, which
  // must fail as an unexpected sync reply.
  cases[0].options.fingerprint = std::string(64, 'e');
  cases[1] = {"reply of another type", {}, "relay sent an unexpected sync reply"};
  cases[1].options.dataReply = R"({"type":"busy"})";
  cases[2] = {"no ready", {}, "relay sent no sync ready"};
  cases[2].options.ready = R"({"type":"later"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRelay relay(c.options);
    SyncRoute route;
    route.Endpoint = relay.endpoint();
    route.Identity = TestIdentity();
    route.Base.Role = "agent_data";
    route.Base.Session = "s1";
    auto sync = dialSync(base::Context::Background(), route, 1);
    ASSERT_FALSE(sync.ok());
    EXPECT_EQ(sync.error().Text(), c.error);
  }
}

// A grant certificate for key, and its grant.
struct GrantFixture {
  // A fresh P-256 key, a self-signed certificate for it and a grant whose Account and Revision are
  // fixed 43-character values.
  net::PrivateKey key = net::PrivateKey::GenerateP256().value();
  net::Certificate cert;
  AIGrant grant;

  GrantFixture() {
    net::CertOptions options;
    options.key = key;
    cert = net::SelfSigned(options).value().Leaf();
    grant.Account = std::string(43, 'A');
    grant.Revision = std::string(43, 'B');
  }
};

// A relay reply carrying cert as base64 of its DER bytes.
std::string GrantReply(const net::Certificate& cert) {
  return R"({"type":"ai_grant","certificate":")" + net::Base64Encode(cert.Der()) + R"("})";
}

TEST(RenewAIGrant, OnlyACertificateForTheSameKeyComesBack) {
  GrantFixture g;
  net::CertOptions same;
  same.key = g.key;
  same.commonName = "renewed";
  net::Certificate renewed = net::SelfSigned(same).value().Leaf();
  net::Certificate stranger = net::SelfSigned({}).value().Leaf();
  struct Case {
    std::string name;
    std::string reply;
    // Only a certificate for the same key is returned; a reply with another key, a revoked code,
    // another type, no certificate or an unparsable one all count as revoked, while another error
    // code and bad JSON have their own texts.
    std::string error;  // empty: renewed comes back
  };
  const std::string revoked = "the relay revoked this AI grant";
  std::vector<Case> cases = {
      {"same key", GrantReply(renewed), ""},
      {"another key", GrantReply(stranger), revoked},
      {"revoked", R"({"type":"error","code":"ai_revoked"})", revoked},
      {"another refusal", R"({"type":"error","code":"busy"})", "relay refused: busy"},
      {"another type", R"({"type":"ok"})", revoked},
      {"no certificate", R"({"type":"ai_grant"})", revoked},
      {"certificate that does not parse", R"({"type":"ai_grant","certificate":"AAEC"})", revoked},
      {"garbage", "not json", "relay sent invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::string hello;
    FakeRelayOptions options;
    // The relay calls this from its own thread, so the received hello is stored under mu and read
    // under it after the renewal.
    options.grantReply = [&](const std::string& sent) {
      std::lock_guard lock(mu);
      hello = sent;
      return c.reply;
    };
    FakeRelay relay(options);
    AgentConfig config;
    config.Endpoint = relay.endpoint();
    config.Identity = TestIdentity();
    Agent agent(config);
    // The last argument is expected back as "lan": true in the hello.
    auto result = agent.RenewAIGrant(base::Context::Background(), g.cert, g.grant, true);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().Text();
      EXPECT_EQ(result->Der(), renewed.Der());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().Text(), c.error);
      // Only the revoked outcomes match ErrRevoked(); a plain refusal or bad JSON must not look
      // like revocation.
      EXPECT_EQ(result.error().Is(ErrRevoked()), c.error == revoked);
    }
    std::lock_guard lock(mu);
    auto sent = base::json::Parse(hello);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ((*sent)["role"], "agent_ai_grant");
    // The hello names the viewer by the grant certificate's public key fingerprint and repeats the
    // grant's account and revision.
    EXPECT_EQ((*sent)["viewer"], g.cert.PublicKeyFingerprint());
    EXPECT_EQ((*sent)["account"], g.grant.Account);
    EXPECT_EQ((*sent)["revision"], g.grant.Revision);
    EXPECT_EQ((*sent)["lan"], true);
  }
}

}  // namespace
}  // namespace kiv::relay
