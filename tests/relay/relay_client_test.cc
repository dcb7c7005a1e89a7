/*
 * Tests the relay client at two levels, against an in-process fake relay: the one-shot open()
 * handshake, and the long-running Agent driven by AgentRun. FakeRelay supplies the endpoint and
 * records hellos and connection counts. NextLogin hands over the relay's side of a login as a
 * RelayConn, so a test can send messages and read what the agent writes. AgentRun runs the agent
 * on a fake clock (run.clock) and records its state reports and log lines in run.rec. Timer-driven
 * steps follow a fixed order: WaitForTimers, then Advance, so the fake time passes only after the
 * agent has armed its timer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/sync.h"
#include "net/pipe.h"
#include "net/test_certs.h"
#include "relay/agent.h"
#include "relay/agent_run.h"
#include "relay/fake_relay.h"
#include "relay/socket.h"

namespace kiv::relay {
namespace {

using namespace std::chrono_literals;
using relaytest::Challenge;
using relaytest::FakeRelay;
using relaytest::FakeRelayOptions;
using relaytest::RelayConn;
using relaytest::AgentRun;
using relaytest::Recorder;
using relaytest::TestIdentity;


// Opens with role "agent" and name "mac" on a background context, so the open tests only vary the
// endpoint, the identity and the timings.
base::Result<Opened> OpenAgent(const Endpoint& endpoint, const Identity& id, Timings timings = {}) {
  Hello hello;
  hello.Role = "agent";
  hello.Name = "mac";
  return open(base::Context::Background(), endpoint, id, hello, timings);
}

TEST(RelayOpen, LogsInWithThePinnedCertificate) {
  FakeRelay relay;
  Identity id = TestIdentity();
  auto opened = OpenAgent(relay.endpoint(), id);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(opened->reply.Type, "ok");
  EXPECT_EQ(opened->reply.Fingerprint, id.Fingerprint());
  ASSERT_EQ(relay.Hellos().size(), 1u);
  // The relay must receive the hello byte for byte in this key order, carrying the identity's SPKI
  // in base64 and the name set by OpenAgent.
  EXPECT_EQ(relay.Hellos()[0],
            R"({"type":"hello","role":"agent","spki":")" + net::Base64Encode(id.SPKI) + R"(","name":"mac"})");
  // NextLogin yields the relay's end of the same login; closing the client's websocket must end it
  // within 20 s.
  std::shared_ptr<RelayConn> side = relay.NextLogin(20s);
  ASSERT_TRUE(side);
  ASSERT_FALSE(opened->ws->Close());
  EXPECT_TRUE(side->WaitEnded(20s));
}

// The cases sit on either side of a five-minute tolerance: 4 minutes past notAfter or before
// notBefore still opens, while 6 minutes fails.
TEST(RelayOpen, CertificateValidityAllowsFiveMinutesEitherSide) {
  auto now = base::WallNow();
  struct Case {
    std::string name;
    net::WallTime notBefore, notAfter;
    bool ok;
  } cases[] = {
      {"expired 4 minutes ago", now - 2h, now - 4min, true},
      {"expired 6 minutes ago", now - 2h, now - 6min, false},
      {"valid in 4 minutes", now + 4min, now + 2h, true},
      {"valid in 6 minutes", now + 6min, now + 2h, false},
  };
  for (const Case& c : cases) {
    FakeRelay relay({}, relaytest::RelayCertificate(c.notBefore, c.notAfter));
    auto opened = OpenAgent(relay.endpoint(), TestIdentity());
    if (c.ok) {
      EXPECT_TRUE(opened.ok()) << c.name << ": " << opened.error().Text();
    } else {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_EQ(opened.error().Text(),
                "relay certificate is outside its validity period: if it is not out of date, this computer's clock "
                "is wrong")
          << c.name;
      // A refused certificate sends no hello, so the check runs before anything is written to the
      // relay.
      EXPECT_TRUE(relay.Hellos().empty()) << c.name;
    }
  }
}

TEST(RelayOpen, HandshakeRefusalsAndTheirTexts) {
  struct Case {
    std::string name;
    FakeRelayOptions options;
    std::string error;
  };
  // Starts from default options and applies one change, so each case differs from a working relay
  // in a single field.
  auto with = [](auto change) {
    FakeRelayOptions o;
    change(o);
    return o;
  };
  std::vector<Case> cases = {
      {"403", with([](FakeRelayOptions& o) { o.status = 403; o.reason = "Forbidden"; }), "relay answered 403 Forbidden"},
      {"no subprotocol", with([](FakeRelayOptions& o) { o.subprotocol = ""; }), "relay did not accept the protocol"},
      {"another subprotocol", with([](FakeRelayOptions& o) { o.subprotocol = "kiv-relay/1"; }),
       "relay did not accept the protocol"},
      {"31-byte nonce", with([](FakeRelayOptions& o) { o.challenge = Challenge::kShortNonce; }),
       "relay sent an invalid challenge"},
      {"ok first", with([](FakeRelayOptions& o) { o.challenge = Challenge::kOkFirst; }), "relay sent no challenge"},
      {"error first", with([](FakeRelayOptions& o) { o.challenge = Challenge::kErrorFirst; }), "relay refused: busy"},
      {"closed after the hello", with([](FakeRelayOptions& o) { o.challenge = Challenge::kCloseAfterHello; }),
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
      {"malformed reply", with([](FakeRelayOptions& o) { o.reply = "{not json"; }), ""},
  };
  for (const Case& c : cases) {
    FakeRelay relay(c.options);
    auto opened = OpenAgent(relay.endpoint(), TestIdentity());
    // An empty expected error marks the malformed-reply case, whose text is checked on its own
    // here.
    if (c.error.empty()) {
      ASSERT_FALSE(opened.ok()) << c.name;
      EXPECT_EQ(opened.error().Text(), "relay sent invalid JSON") << c.name;
      continue;
    }
    ASSERT_FALSE(opened.ok()) << c.name;
    EXPECT_EQ(opened.error().Text(), c.error) << c.name;
    // Only the "error first" refusal is checked as a typed Error, with code "busy" and a
    // RetryAfter of 5 s.
    if (c.name == "error first") {
      const Error* refusal = opened.error().As<Error>();
      ASSERT_NE(refusal, nullptr);
      EXPECT_EQ(refusal->Code, "busy");
      EXPECT_EQ(refusal->RetryAfter, 5s);
    }
  }
}

TEST(RelayOpen, PinErrors) {
  FakeRelay relay;
  Endpoint other = relay.endpoint();
  // A freshly made certificate has a different pin from the relay's own, so the handshake reaches
  // the relay but fails the pin check.
  other.Pin = relaytest::PinOf(relaytest::RelayCertificate(base::WallNow() - 1h, base::WallNow() + 1h));
  auto mismatch = OpenAgent(other, TestIdentity());
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Text(), "relay certificate does not match the pin");
  EXPECT_TRUE(relay.Hellos().empty());

  Endpoint shortPin = relay.endpoint();
  // A pin cut to 62 characters is not full length.
  shortPin.Pin = shortPin.Pin.substr(0, 62);
  auto refused = OpenAgent(shortPin, TestIdentity());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "a full relay certificate pin is required");
  // The count stays at 1, the connection from the mismatch attempt, so a short pin is refused
  // before dialling.
  EXPECT_EQ(relay.Connections(), 1);
}

TEST(RelayOpen, SilentRelayEndsAtTheBoundWithTheDeadlineError) {
  FakeRelayOptions o;
  o.challenge = Challenge::kSilent;
  FakeRelay relay(o);
  Timings timings;
  // Long enough for TCP and TLS on a loaded machine, so that the bound ends
  // the wait for the challenge.
  timings.Open = 1s;
  auto start = std::chrono::steady_clock::now();
  auto opened = OpenAgent(relay.endpoint(), TestIdentity(), timings);
  ASSERT_FALSE(opened.ok());
  // A kSilent relay never sends its challenge, so only the 1 s Open bound can end the call, and it
  // must report the deadline error rather than a read failure.
  EXPECT_TRUE(opened.error().Is(base::ErrDeadlineExceeded())) << opened.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Exactly one hello arrived, which shows the bound also covers the wait after the hello, not
  // only the dial.
  EXPECT_EQ(relay.Hellos().size(), 1u);
}

TEST(RelayOpen, CancelledContextEndsOpen) {
  FakeRelayOptions o;
  o.challenge = Challenge::kSilent;
  FakeRelay relay(o);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Hello hello;
  hello.Role = "agent";
  // The context is captured by value so the async call keeps its own copy while the test thread
  // cancels it.
  auto opening = std::async(std::launch::async, [&, c = ctx] { return open(c, relay.endpoint(), TestIdentity(), hello); });
  while (relay.Hellos().empty()) std::this_thread::sleep_for(5ms);
  cancel();
  auto opened = opening.get();
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().Is(base::ErrCanceled())) << opened.error().Text();
}

// Pins every Timings default; a change to any default has to be matched here.
TEST(RelayTimings, Defaults) {
  Timings t;
  EXPECT_EQ(t.Open, 10s);
  EXPECT_EQ(t.Write, 10s);
  EXPECT_EQ(t.Ping, 20s);
  EXPECT_EQ(t.Silence, 60s);
  EXPECT_EQ(t.Pong, 5s);
  EXPECT_EQ(t.Opening, 15s);
  EXPECT_EQ(t.Ready, 20s);
  EXPECT_EQ(t.CloseDelay, 300ms);
  EXPECT_EQ(t.CloseWrite, 1s);
}


TEST(RelayAgent, LoginSendsTheHelloAndReportsItsState) {
  FakeRelayOptions o;
  // The member list holds a repeat and entries with upper-case letters, to exercise what the agent
  // keeps.
  o.members = {"ann@example.com", "Bob@Example.com", "ann@example.com", "carl@example.com"};
  o.kivID = "123 456 789";
  FakeRelay relay(o);
  int trustedCalls = 0;
  AgentRun run(relay.endpoint(), [&](AgentConfig& c) {
    // The CR and LF in the name are expected to be stripped, giving "mymac" in the hello.
    c.Name = "my\r\nmac\n";
    c.Enroll = [] { return std::string("token-1"); };
    c.TrustedEmails = [&] {
      ++trustedCalls;
      return std::vector<std::string>{"ann@Example.COM"};
    };
  });
  std::shared_ptr<RelayConn> side = relay.NextLogin(5s);
  ASSERT_TRUE(side);
  ASSERT_TRUE(run.WaitStates(1));
  AgentState up = run.State(0);
  EXPECT_TRUE(up.Connected);
  // Since is set while connected and reset to the zero time on disconnect, as the down state
  // checks below.
  EXPECT_NE(up.Since, net::WallTime{});
  EXPECT_EQ(up.Error, "");
  EXPECT_TRUE(run.rec.HasLine("[RELAY] logged in at " + relay.endpoint().Address()));

  auto hello = base::json::Parse(side->hello());
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ((*hello)["name"], "mymac");
  EXPECT_EQ((*hello)["enroll"], "token-1");
  // The trusted address comes back lower-cased.
  EXPECT_EQ((*hello)["trusted_emails"], base::json::Json::array({"ann@example.com"}));
  ASSERT_TRUE(hello->contains("system"));
  EXPECT_EQ((*hello)["system"]["os"], "");
  // The test requires exactly two calls to TrustedEmails for one login.
  EXPECT_EQ(trustedCalls, 2);
  {
    std::lock_guard lock(run.rec.mu);
    EXPECT_EQ(run.rec.enrolled, 1);
    ASSERT_EQ(run.rec.groups.size(), 1u);
    EXPECT_EQ(run.rec.groups[0].GroupID, "group-1");
    EXPECT_EQ(run.rec.groups[0].Members, (std::vector<std::string>{"ann@example.com", "carl@example.com"}));
    EXPECT_EQ(run.rec.kivIDs, std::vector<std::string>{"123 456 789"});
  }

  side->Close();
  ASSERT_TRUE(run.WaitStates(2));
  AgentState down = run.State(1);
  EXPECT_FALSE(down.Connected);
  EXPECT_EQ(down.Since, net::WallTime{});
  // The relay side closing without a close frame shows up as abnormal closure 1006.
  EXPECT_EQ(down.Error, "websocket: close 1006 (abnormal closure): unexpected EOF");
  EXPECT_FALSE(down.Stopped);
  // The first failure in a row waits 1 s.
  EXPECT_TRUE(run.rec.HasLine(
      "[RELAY] websocket: close 1006 (abnormal closure): unexpected EOF; next attempt in 1s"));
}

// The end of Run's context ends a login at once, long before the relay's
// silence would (shortened here, so that a login that ignores its context
// fails the test in seconds rather than hanging it for a minute).
TEST(RelayAgent, TheEndOfItsContextEndsALoginAtOnce) {
  FakeRelay relay;
  // Silence is cut to 10 s so that a login that ignores its context fails the Stop bound instead
  // of hanging the test.
  AgentRun run(relay.endpoint(), [](AgentConfig& c) { c.Timings.Silence = 10s; });
  std::shared_ptr<RelayConn> side = relay.NextLogin(5s);
  ASSERT_TRUE(side);
  ASSERT_TRUE(run.WaitStates(1));
  ASSERT_TRUE(run.State(0).Connected);
  // Stop must return within 5 s, well inside the 10 s silence.
  EXPECT_TRUE(run.Stop(5s)) << "the login went on after its context ended";
  EXPECT_TRUE(side->WaitEnded(5s));
}

// The waits double from 1 s up to a cap of 30 s, which is used four times. The tenth failure stops
// for the 5-minute rest, and after it the count starts over at 1 s.
TEST(RelayAgent, BackoffTableThenRestThenAgain) {
  FakeRelayOptions o;
  o.challenge = Challenge::kErrorFirst;
  FakeRelay relay(o);
  AgentRun run(relay.endpoint());  // Rest 0: the default 5 minutes
  const std::vector<std::string> waits = {"1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s", "30s", "5m0s", "1s"};
  const std::vector<base::Duration> exact = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 5min, 1s};
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_TRUE(run.WaitStates(i + 1)) << i;
    AgentState s = run.State(i);
    EXPECT_EQ(s.Error, "relay refused: busy");
    // Only the tenth report, the one before the rest, has Stopped set.
    EXPECT_EQ(s.Stopped, i == 9) << i;
    EXPECT_TRUE(run.rec.HasLine("[RELAY] relay refused: busy; next attempt in " + waits[i])) << i;
    // Waiting for the backoff timer to be armed keeps Advance from passing before the agent has a
    // timer to fire.
    run.clock.WaitForTimers(1);
    // Exactly the wait: a longer step would also run the next login's timers.
    run.clock.Advance(exact[i]);
  }
  // At least one dial per reported state, eleven in all.
  EXPECT_GE(relay.Connections(), 11);
}

TEST(RelayAgent, ALoginThatLivedSixtySecondsStartsTheCountAnew) {
  FakeRelayOptions refusing;
  refusing.challenge = Challenge::kErrorFirst;
  FakeRelay relay(refusing);
  AgentRun run(relay.endpoint());
  ASSERT_TRUE(run.WaitStates(1));  // failure 1: 1s
  // From here on the relay accepts logins, so the next attempt succeeds.
  relay.SetOptions({});
  run.clock.WaitForTimers(1);
  run.clock.Advance(1s);
  // A login that lived 59 s counts as the second failure in a row: 2s.
  std::shared_ptr<RelayConn> side = relay.NextLogin(5s);
  ASSERT_TRUE(side);
  ASSERT_TRUE(run.WaitStates(2));
  run.clock.WaitForTimers(1);  // the pinger
  // 59 s of fake time is one second short of the reset threshold.
  run.clock.Advance(59s);
  side->Close();
  ASSERT_TRUE(run.WaitStates(3));
  // The second failure in a row waits 2 s.
  EXPECT_TRUE(run.rec.HasLine("; next attempt in 2s"));
  run.clock.WaitForTimers(1);
  run.clock.Advance(2s);
  side = relay.NextLogin(5s);
  ASSERT_TRUE(side);
  ASSERT_TRUE(run.WaitStates(4));
  run.clock.WaitForTimers(1);
  // A login that lives a full 60 s resets the count, so the next failure waits 1 s again, as the
  // last log line must show.
  run.clock.Advance(60s);
  side->Close();
  ASSERT_TRUE(run.WaitStates(5));
  std::lock_guard lock(run.rec.mu);
  EXPECT_NE(run.rec.lines.back().find("next attempt in 1s"), std::string::npos) << run.rec.lines.back();
}

TEST(RelayAgent, PingsEveryPeriodAndAnswersRelayPings) {
  FakeRelay relay;
  AgentRun run(relay.endpoint());
  std::shared_ptr<RelayConn> side = relay.NextLogin(5s);
  ASSERT_TRUE(side);
  ASSERT_TRUE(run.WaitStates(1));
  // Nothing is written before the first ping period has passed.
  EXPECT_FALSE(side->NextText(50ms));
  for (int i = 0; i < 2; ++i) {
    run.clock.WaitForTimers(1);
    // Each 20 s step, the default Ping period, must produce exactly one ping message.
    run.clock.Advance(20s);
    EXPECT_EQ(side->NextText(20s), std::optional<std::string>(R"({"type":"ping"})"));
  }
  // A websocket ping from the relay must be answered with a pong carrying the same payload.
  ASSERT_FALSE(side->Ping("hb-1"));
  EXPECT_EQ(side->NextPong(20s), std::optional<std::string>("hb-1"));
}

TEST(RelayAgent, SilenceEndsTheLoginUnlessTheRelayPings) {
  FakeRelay relay;
  // The bound is real time, as a read deadline is: wide enough that a loaded
  // machine still gets each ping in well before it.
  AgentRun run(relay.endpoint(), [](AgentConfig& c) { c.Timings.Silence = 1500ms; });
  std::shared_ptr<RelayConn> side = relay.NextLogin(5s);
  ASSERT_TRUE(side);
  // Pings keep the login up past the silence bound.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(side->Ping("x"));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(run.States(), 1u);
  // Once the pings stop, the read deadline expires and the login ends with an i/o timeout.
  ASSERT_TRUE(run.WaitStates(2));
  EXPECT_NE(run.State(1).Error.find("i/o timeout"), std::string::npos) << run.State(1).Error;
  EXPECT_TRUE(side->WaitEnded(20s));
  run.clock.WaitForTimers(1);
  // The first failure waits 1 s on the fake clock, after which a new login must reach the relay.
  run.clock.Advance(1s);
  EXPECT_TRUE(relay.NextLogin(5s)) << "no reconnect";
}

TEST(RelayAgent, LoginReplyOfAnotherComputerFails) {
  FakeRelayOptions o;
  // A fingerprint of 64 'a' characters does not match the test identity, so the reply is taken as
  // another computer's.
  o.fingerprint = std::string(64, 'a');
  FakeRelay relay(o);
  AgentRun run(relay.endpoint());
  ASSERT_TRUE(run.WaitStates(1));
  EXPECT_EQ(run.State(0).Error, "relay sent an unexpected login reply");
  EXPECT_FALSE(run.State(0).Connected);
}

TEST(RelayAgent, InvalidTrustedListFailsBeforeConnecting) {
  FakeRelay relay;
  AgentRun run(relay.endpoint(), [](AgentConfig& c) {
    c.TrustedEmails = [] { return std::vector<std::string>{"ann@example.com", "bad"}; };
  });
  ASSERT_TRUE(run.WaitStates(1));
  EXPECT_EQ(run.State(0).Error, "\"bad\" is not an email address");
  // Zero connections: the trusted list is validated before any dial.
  EXPECT_EQ(relay.Connections(), 0);
}

TEST(RelayAgent, WhatTheRelaySendsThatEndsALogin) {
  struct Case {
    std::string name;
    std::function<base::Error(RelayConn&)> send;
    std::string error;
  } cases[] = {
      {"malformed JSON", [](RelayConn& c) { return c.SendText("{\"type\":"); }, "relay sent invalid JSON"},
      {"not an object", [](RelayConn& c) { return c.SendText("[1]"); }, "relay sent invalid JSON"},
      {"wrong type", [](RelayConn& c) { return c.SendText(R"({"type":"group","generation":"x"})"); },
       "relay sent invalid JSON"},
      {"binary", [](RelayConn& c) { return c.SendBinary("{}"); }, "relay sent an unexpected message"},
      {"oversized", [](RelayConn& c) { return c.SendText(std::string(512 * 1024 + 1, ' ')); },
       "websocket: read limit exceeded"},
      {"refusal", [](RelayConn& c) { return c.SendText(R"({"type":"error","code":"kicked"})"); },
       "relay refused: kicked"},
      {"close", [](RelayConn& c) { return c.SendClose(1001); }, "websocket: close 1001 (going away)"},
  };
  // Each case gets a fresh relay and agent. State 1 is the login and state 2 is the end caused by
  // the sent message. The oversized case is one byte over 512 KiB, which must hit the websocket
  // read limit.
  for (const Case& c : cases) {
    FakeRelay relay;
    AgentRun run(relay.endpoint());
    std::shared_ptr<RelayConn> side = relay.NextLogin(5s);
    ASSERT_TRUE(side) << c.name;
    // An ordinary "error" (naming a session) and unknown types are ignored.
    ASSERT_FALSE(side->SendText(R"({"type":"error","code":"x","session":"s"})"));
    ASSERT_FALSE(side->SendText(R"({"type":"whatever"})"));
    // The agent may hang up before a long message has gone out.
    static_cast<void>(c.send(*side));
    ASSERT_TRUE(run.WaitStates(2)) << c.name;
    EXPECT_EQ(run.State(1).Error, c.error) << c.name;
  }
}

TEST(RelayAgent, GroupPushesFollowTheStoredGeneration) {
  FakeRelayOptions o;
  o.generation = 5;
  FakeRelay relay(o);
  AgentRun run(relay.endpoint(), [](AgentConfig& c) {
    // The stored generation for group-1 is 5, the same as the relay's.
    c.Generation = [] { return GroupGeneration{"group-1", 5}; };
  });
  std::shared_ptr<RelayConn> side = relay.NextLogin(5s);
  ASSERT_TRUE(side);
  ASSERT_TRUE(run.rec.WaitFor([&] { return run.rec.groups.size() == 1; }));  // the login's, same generation
  // Generation 5 equals the stored one and 4 is older, so both are ignored. Generation 6 and the
  // different group-2 are recorded, giving three entries in all.
  ASSERT_FALSE(side->SendText(R"({"type":"group","group_id":"group-1","generation":5,"members":["a@b.c"]})"));
  ASSERT_FALSE(side->SendText(R"({"type":"group","group_id":"group-1","generation":4,"members":["a@b.c"]})"));
  ASSERT_FALSE(side->SendText(R"({"type":"group","group_id":"group-1","generation":6,"members":["a@B.c","d@e.f"]})"));
  ASSERT_FALSE(side->SendText(R"({"type":"group","group_id":"group-2","generation":1,"members":[]})"));
  ASSERT_TRUE(run.rec.WaitFor([&] { return run.rec.groups.size() == 3; }));
  std::lock_guard lock(run.rec.mu);
  EXPECT_EQ(run.rec.groups[1].Generation, 6);
  EXPECT_EQ(run.rec.groups[1].Members, std::vector<std::string>{"d@e.f"});
  EXPECT_EQ(run.rec.groups[2].GroupID, "group-2");
}

TEST(RelayAgent, EndRequests) {
  FakeRelay relay;
  AgentRun run(relay.endpoint());
  std::shared_ptr<RelayConn> side = relay.NextLogin(5s);
  ASSERT_TRUE(side);
  // A 43-character id whose first eight characters are "abcdefgh".
  std::string id43(43, 'S');
  id43.replace(0, 8, "abcdefgh");
  // A 42-character session id is ignored, while an end without a session is recorded as an empty
  // id, so exactly two ends are expected.
  ASSERT_FALSE(side->SendText(R"({"type":"end","session":")" + std::string(42, 'x') + R"("})"));
  ASSERT_FALSE(side->SendText(R"({"type":"end","session":")" + id43 + R"("})"));
  ASSERT_FALSE(side->SendText(R"({"type":"end"})"));
  ASSERT_TRUE(run.rec.WaitFor([&] { return run.rec.ends.size() == 2; }));
  // The log names only the first eight characters of the session.
  EXPECT_TRUE(run.rec.HasLine("[RELAY] a relay admin ended session abcdefgh"));
  EXPECT_TRUE(run.rec.HasLine("[RELAY] a relay admin ended the wait for a supporter"));
  std::lock_guard lock(run.rec.mu);
  EXPECT_EQ(std::count(run.rec.ends.begin(), run.rec.ends.end(), id43), 1);
  EXPECT_EQ(std::count(run.rec.ends.begin(), run.rec.ends.end(), ""), 1);
}

TEST(RelayAgent, UpdatesAreSentOnlyWhenLoggedInAndChanged) {
  FakeRelay relay;
  auto run = std::make_unique<AgentRun>(relay.endpoint(), [](AgentConfig& c) {
    c.TrustedEmails = [] { return std::vector<std::string>{"ann@example.com"}; };
  });
  std::shared_ptr<RelayConn> side = relay.NextLogin(5s);
  ASSERT_TRUE(side);
  ASSERT_TRUE(run->WaitStates(1));
  Agent& agent = *run->agent;
  // An invalid list is rejected with an error and nothing is sent.
  EXPECT_EQ(agent.UpdateEmails({"ann@example.com", "bad"}).Text(), "\"bad\" is not an email address");
  // After trimming and lower-casing this equals the login's list, so nothing is sent and the next
  // text must be the bob list.
  EXPECT_FALSE(agent.UpdateEmails({" ann@EXAMPLE.com "}));  // the list sent at login
  EXPECT_FALSE(agent.UpdateEmails({"bob@example.com"}));
  EXPECT_EQ(side->NextText(20s), std::optional<std::string>(R"({"trusted_emails":["bob@example.com"],"type":"emails"})"));
  // A repeat of the last sent list sends nothing, while the empty list is a change and is sent.
  EXPECT_FALSE(agent.UpdateEmails({"bob@example.com"}));
  EXPECT_FALSE(agent.UpdateEmails({}));
  EXPECT_EQ(side->NextText(20s), std::optional<std::string>(R"({"trusted_emails":[],"type":"emails"})"));

  // An empty SystemInfo matches what the hello carried, so nothing is sent for it.
  agent.UpdateSystem(SystemInfo{});  // what the hello carried
  SystemInfo info;
  // The trailing newline is expected to be stripped, giving "macOS" in the profile message.
  info.OS = "macOS\n";
  agent.UpdateSystem(info);
  auto profile = side->NextText(20s);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->substr(0, 23), R"({"system":{"os":"macOS")");
  EXPECT_NE(profile->find(R"(},"type":"profile"})"), std::string::npos);
  // The same info again must produce no message within 100 ms.
  agent.UpdateSystem(info);
  EXPECT_FALSE(side->NextText(100ms));

  side->Close();
  ASSERT_TRUE(run->WaitStates(2));
  // After logout an update neither sends nor fails.
  EXPECT_FALSE(agent.UpdateEmails({"carl@example.com"}));  // logged out: nothing, no error
}

TEST(RelayAgent, OpenRequestsAreAdmittedDeniedOrLimited) {
  FakeRelay relay;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> paired;
  bool release = false;
  AgentRun run(relay.endpoint(), [&](AgentConfig& c) {
    // Viewers starting with "refused" are denied, and those starting with "skewed" get a clock
    // error that is only logged; both return their errors from Admit.
    c.Admit = [](const Open& req) -> base::Error {
      if (req.Viewer.starts_with("refused")) return base::Error("no");
      if (req.Viewer.starts_with("skewed")) return ClockErrorOf(ClockError{std::chrono::minutes(7), true, ""});
      return {};
    };
    // Each pairing blocks until release, so admitted sessions stay occupied and the limit can be
    // reached.
    c.DataPair = [&](const base::Context&, const Open& req) -> base::Error {
      std::unique_lock lock(mu);
      paired.push_back(req.Session);
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return base::Error("relay sent an unexpected data reply");
    };
  });
  std::shared_ptr<RelayConn> side = relay.NextLogin(5s);
  ASSERT_TRUE(side);
  auto open = [&](std::string session, std::string viewer) {
    return side->SendText(R"({"type":"open","session":")" + session + R"(","viewer":")" + viewer +
                          R"(","group_id":"group-1"})");
  };
  ASSERT_FALSE(open("s-refused", "refused-viewer"));
  EXPECT_EQ(side->NextText(20s), std::optional<std::string>(R"({"session":"s-refused","type":"deny"})"));
  // Only the first eight characters of the viewer name are logged.
  EXPECT_TRUE(run.rec.HasLine("[RELAY] declined viewer refused-"));
  ASSERT_FALSE(open("s1", "skewed-viewer"));
  EXPECT_TRUE(run.rec.HasLine("[RELAY] viewer skewed-v: this computer's clock is at least 7 minutes behind"));
  for (std::string s : {"s2", "s3", "s4"}) ASSERT_FALSE(open(s, "viewer-" + s));
  {
    std::unique_lock lock(mu);
    // s1, whose viewer only got a clock warning, and s2 to s4 are all pairing, so four sessions
    // are held at once.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return paired.size() == 4; }));
  }
  ASSERT_FALSE(open("s5", "viewer-5"));
  // A fifth open while four are pairing is denied.
  EXPECT_EQ(side->NextText(20s), std::optional<std::string>(R"({"session":"s5","type":"deny"})"));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Once released, each pairing returns its error, and the log reports the session as not started.
  EXPECT_TRUE(run.rec.HasLine("[RELAY] session with viewer viewer-s did not start: relay sent an unexpected data reply"));
}

TEST(RelayAgent, HandOverReachesAcceptAndListenerViews) {
  AgentConfig config;
  config.Endpoint = Endpoint{"relay.example", 4223, std::string(64, '0')};
  config.Identity = TestIdentity();
  Agent agent(std::move(config));
  // The address shows the relay host alone, while the Relay field keeps host and port.
  EXPECT_EQ(agent.Addr().String(), "via relay.example");
  EXPECT_EQ(agent.Addr().Relay, "relay.example:4223");
  EXPECT_EQ(agent.Addr().Network(), "relay");
  std::unique_ptr<net::Listener> view = agent.Listener();
  EXPECT_EQ(view->Addr(), "via relay.example");

  auto [a, b] = net::Pipe();
  auto accepting = std::async(std::launch::async, [&] { return view->Accept(); });
  std::unique_ptr<net::Conn> conn = std::move(a);
  // HandOver gives the connection to the pending Accept on the listener view and takes ownership,
  // leaving conn empty.
  ASSERT_FALSE(agent.HandOver(base::Context::Background(), conn));
  EXPECT_FALSE(conn);
  EXPECT_TRUE(accepting.get().ok());

  agent.Close();
  // After Close, Accept fails with ErrClosed.
  auto refused = agent.Accept();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(base::ErrClosed()));
  std::unique_ptr<net::Conn> other = std::move(b);
  // A refused HandOver leaves the connection with the caller.
  EXPECT_TRUE(agent.HandOver(base::Context::Background(), other).Is(base::ErrClosed()));
  EXPECT_TRUE(other);
  // A view keeps waiting after the Agent stopped, until it is closed itself.
  auto waiting = std::async(std::launch::async, [&] { return view->Accept(); });
  // The view's Accept is still blocked 50 ms later.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(view->Close());
  EXPECT_TRUE(waiting.get().error().Is(base::ErrClosed()));
}

}  // namespace
}  // namespace kiv::relay
