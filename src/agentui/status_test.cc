/*
 * Tests the Status menu model through its public setters and Menu, with a FakeClock so connection
 * ages are exact, and tests the free label helpers. The builder functions make whole expected
 * MenuItem values, enabled and checked flags included, so ElementsAre and EXPECT_EQ compare every
 * field of a line. Disconnect functions run on the model's own tasks after Disconnect returns, so
 * the Calls helper counts them and lets a test block until they ran. Menu indices in the tests
 * follow a fixed layout: header, status line, optional relay line, separator, then label, address,
 * info and Disconnect per connection.
 */
#include "agentui/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "buildinfo/buildinfo.h"

namespace kiv::agentui {
namespace {

using namespace std::chrono_literals;

// The version text handed to the fixture's Status; the footer line is expected to end with it
// verbatim.
constexpr char kVersion[] = "1.2.3 (abcdef0)";

// Only kind, host and user are set; the kind defaults to a screen session, which the model shows
// as GUI.
proto::Hello MakeHello(std::string host, std::string user,
                       proto::SessionKind kind = proto::SessionKind::Screen) {
  proto::Hello hello;
  hello.Kind = kind;
  hello.Hostname = std::move(host);
  hello.Username = std::move(user);
  return hello;
}

MenuItem Text(std::string title) {
  return MenuItem{MenuKind::Text, std::move(title), 0, false, false};
}
MenuItem Separator() { return MenuItem{MenuKind::Separator, "", 0, false, false}; }
MenuItem Header(std::string title) {
  return MenuItem{MenuKind::Header, std::move(title), 0, false, false};
}
// The Do not disturb line is always enabled; only its check mark follows the model.
MenuItem DoNotDisturb(bool checked) {
  return MenuItem{MenuKind::DoNotDisturb, "Do not disturb", 0, true, checked};
}
MenuItem SettingsLine() { return MenuItem{MenuKind::Settings, "Settings\u2026", 0, true, false}; }
MenuItem RelayLine() { return MenuItem{MenuKind::Relay, "Relay\u2026", 0, true, false}; }
// A connection being disconnected keeps its line but with another title and disabled, so Enabled
// is the negation of disconnecting.
MenuItem DisconnectLine(uint64_t serial, bool disconnecting = false) {
  return MenuItem{MenuKind::Disconnect, disconnecting ? "Disconnecting\u2026" : "Disconnect",
                  serial, !disconnecting, false};
}
MenuItem DisconnectAll(bool enabled) {
  return MenuItem{MenuKind::DisconnectAll, "Disconnect all", 0, enabled, false};
}

// Used where only the presence of a title matters, not its position.
std::vector<std::string> Titles(const MenuState& menu) {
  std::vector<std::string> titles;
  for (const auto& item : menu.Items) titles.push_back(item.Title);
  return titles;
}

// clock is declared before status, so it is built before the Status that holds a reference to it
// and destroyed after it.
class StatusTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  Status status{clock, kVersion};
};

TEST_F(StatusTest, PlaintextWithoutViewers) {
  status.SetListening("", false);
  MenuState menu = status.Menu();
  EXPECT_THAT(menu.Items, ::testing::ElementsAre(
                              Header("Kiv Remote"), Text("Waiting for a viewer"), Separator(),
                              DoNotDisturb(false), SettingsLine(), Separator(),
                              Text(std::string("PLAINTEXT \u00b7 Debug mode \u00b7 ") + kVersion)));
  EXPECT_EQ(menu.Tooltip, "Kiv Remote \u2014 waiting for viewer");
  EXPECT_FALSE(menu.Active);

  // An empty relay line still adds the Relay… line, because SetRelay also marks that a relay
  // window exists; no Relay: text line appears.
  status.SetRelay("");
  status.SetDoNotDisturb(true);
  menu = status.Menu();
  EXPECT_THAT(menu.Items, ::testing::ElementsAre(
                              Header("Kiv Remote"), Text("Waiting for a viewer"), Separator(),
                              DoNotDisturb(true), SettingsLine(), RelayLine(), Separator(),
                              Text(std::string("PLAINTEXT \u00b7 Debug mode \u00b7 ") + kVersion)));
}

// Serials start at 1 in a fresh model.
TEST_F(StatusTest, OneViewerOverTls) {
  status.SetListening("abc-123", true);
  const uint64_t serial = status.ConnectedSession(
      "192.168.1.20:50123", [] {}, MakeHello("mac", "ann"));
  EXPECT_EQ(serial, 1u);
  // 3725 s is 1 h 2 min 5 s, which the info line shows as 1:02:05.
  clock.Advance(3725s);
  MenuState menu = status.Menu();
  EXPECT_THAT(
      menu.Items,
      ::testing::ElementsAre(Header("Kiv Remote \u00b7 abc-123"), Text("1 viewer connected"),
                             Separator(), Text("ann \u00b7 mac"), Text("192.168.1.20:50123"),
                             Text("TLS 1.3 \u2022 GUI \u2022 Connected 1:02:05"), DisconnectLine(1),
                             Separator(), DoNotDisturb(false), SettingsLine(), Separator(),
                             Text(std::string("Kiv Remote \u00b7 TLS 1.3 \u00b7 ") + kVersion)));
  EXPECT_EQ(menu.Tooltip, "Kiv Remote \u2014 1 connected viewer(s) \u00b7 abc-123");
  EXPECT_TRUE(menu.Active);
  EXPECT_TRUE(status.Active());

  // After Ended the tooltip falls back to waiting but keeps the Kiv ID suffix.
  status.Ended(serial);
  EXPECT_FALSE(status.Active());
  EXPECT_EQ(status.Menu().Tooltip, "Kiv Remote \u2014 waiting for viewer \u00b7 abc-123");
}

// 100 h 59.999 s shows as 100:00:59: hours do not roll into days and the fraction of a second is
// dropped. Items[5] is the info line after header, status, separator, label and address; a null
// disconnect function is accepted.
TEST_F(StatusTest, ConnectedTimeCountsHoursPastADay) {
  status.SetListening("", false);
  status.ConnectedSession("[::1]:1", nullptr, MakeHello("box", "", proto::SessionKind::Shell));
  clock.Advance(100h + 59s + 999ms);
  EXPECT_EQ(status.Menu().Items[5].Title,
            "Plaintext (debug) \u2022 SHELL \u2022 Connected 100:00:59");
}

TEST_F(StatusTest, RecordingLines) {
  const uint64_t first = status.ConnectedSession(
      "10.0.0.1:1", [] {}, MakeHello("mac-a", "ann"));
  const uint64_t second = status.ConnectedSession(
      "10.0.0.2:2", [] {}, MakeHello("mac-b", "bob"));
  // The first change returns true with the connection's label.
  EXPECT_EQ(status.SetRecording(first, true),
            std::make_pair(true, std::string("ann \u00b7 mac-a")));
  // Setting the flag it already has is no change: false and an empty label, as for the unknown
  // serial 99 below.
  EXPECT_EQ(status.SetRecording(first, true), std::make_pair(false, std::string()));
  EXPECT_EQ(status.SetRecording(99, true), std::make_pair(false, std::string()));

  MenuState menu = status.Menu();
  // While a connection records, the recording line takes the place of the status line and of the
  // tooltip text.
  EXPECT_EQ(menu.Items[1].Title, "\u25cf ann \u00b7 mac-a is recording");
  EXPECT_EQ(menu.Tooltip, "Kiv Remote \u2014 ann \u00b7 mac-a is recording");
  // Only the recording connection's info line gets the Recording mark; with two connections, a
  // separator and Disconnect all follow the second block (items 12 and 13).
  EXPECT_EQ(menu.Items[5].Title,
            "\u25cf Recording \u2022 TLS 1.3 \u2022 GUI \u2022 Connected 0:00:00");
  EXPECT_EQ(menu.Items[10].Title, "TLS 1.3 \u2022 GUI \u2022 Connected 0:00:00");
  EXPECT_EQ(menu.Items[12], Separator());
  EXPECT_EQ(menu.Items[13], DisconnectAll(true));

  status.SetRecording(second, true);
  EXPECT_EQ(status.Menu().Tooltip,
            "Kiv Remote \u2014 ann \u00b7 mac-a and bob \u00b7 mac-b are recording");

  EXPECT_EQ(RecordingLine({}), "");
  EXPECT_EQ(RecordingLine({"a", "b", "c"}), "\u25cf a, b and c are recording");
}

TEST_F(StatusTest, FaultAndRelayLines) {
  const uint64_t serial = status.ConnectedSession(
      "10.0.0.1:1", [] {}, MakeHello("mac", "ann"));
  // Recording is on here, so the fault lines below show that a fault takes the status line even
  // over a recording line.
  status.SetRecording(serial, true);
  status.SetRelay("relay.example:443 \u00b7 connected");
  MenuState menu = status.Menu();
  // The relay line sits between the status line and the first separator.
  EXPECT_EQ(menu.Items[2], Text("Relay: relay.example:443 \u00b7 connected"));

  status.SetFault("Relay mode is configured but cannot be used.");
  menu = status.Menu();
  EXPECT_EQ(menu.Items[1].Title, "Relay mode is configured but cannot be used.");
  EXPECT_EQ(menu.Tooltip, "Kiv Remote \u2014 Relay mode is configured but cannot be used.");
  EXPECT_EQ(menu.Items[2], Text("Relay: relay.example:443 \u00b7 connected"));

  // A relay line equal to the fault is dropped, while the Relay… line still appears.
  status.SetRelay("Relay mode is configured but cannot be used.");
  menu = status.Menu();
  EXPECT_EQ(menu.Items[2], Separator()) << "a relay line equal to the fault is not repeated";
  EXPECT_THAT(Titles(menu), ::testing::Contains("Relay\u2026"));
}

// Signal keeps one notice however many setters ran, so three changes leave exactly one notice.
TEST_F(StatusTest, ChangesCoalesceAndRepeatedFaultIsNoChange) {
  base::Signal& changed = status.Changed();
  status.SetListening("abc-123", true);
  status.SetDoNotDisturb(true);
  status.SetFault("broken");
  EXPECT_TRUE(changed.TryTake());
  EXPECT_FALSE(changed.TryTake());
  // The same fault text again leaves no notice; clearing it does.
  status.SetFault("broken");
  EXPECT_FALSE(changed.TryTake());
  status.SetFault("");
  EXPECT_TRUE(changed.TryTake());
  // Ended with an unknown serial changes nothing but still leaves a notice.
  status.Ended(42);
  EXPECT_TRUE(changed.TryTake());
}

// Counts disconnect calls and lets a test wait for them.
class Calls {
 public:
  // then runs before the count goes up, so once WaitFor returns, what then did (such as ending a
  // session) has happened.
  std::function<void()> Fn(std::function<void()> then = nullptr) {
    return [this, then] {
      if (then) then();
      std::lock_guard<std::mutex> lock(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  // Gives up after 5 s of real time, failing the test instead of hanging when a function never
  // runs.
  void WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return count_ >= n; }));
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST_F(StatusTest, DisconnectRunsEachFunctionOnce) {
  Calls calls;
  const uint64_t first = status.ConnectedSession("10.0.0.1:1", calls.Fn(), MakeHello("a", ""));
  // The session's end calls back into the model from the disconnect task.
  uint64_t second = 0;
  // The lambda reads second by reference; ConnectedSession returns before any Disconnect can run
  // it, so second holds the serial by then.
  second = status.ConnectedSession("10.0.0.2:2", calls.Fn([&] { status.Ended(second); }),
                                   MakeHello("b", ""));
  const uint64_t bare = status.ConnectedSession("10.0.0.3:3", nullptr, MakeHello("c", ""));
  (void)status.Changed().TryTake();

  // Marks the first connection disconnecting and leaves a change notice; its function runs on a
  // task, so the test waits for it.
  status.Disconnect(first);
  calls.WaitFor(1);
  EXPECT_TRUE(status.Changed().TryTake());
  MenuState menu = status.Menu();
  // With three connections the Disconnect lines fall at 6, 11 and 16, five items apart.
  EXPECT_EQ(menu.Items[6], DisconnectLine(first, true));
  EXPECT_EQ(menu.Items[11], DisconnectLine(second));
  EXPECT_EQ(menu.Items[16], DisconnectLine(bare))
      << "a viewer without a function still offers the line";

  // A connection already disconnecting is not marked or started again, so no notice.
  status.Disconnect(first);
  EXPECT_FALSE(status.Changed().TryTake()) << "a second request starts nothing";
  // A connection without a function is not marked either, so it leaves no notice.
  status.Disconnect(bare);
  EXPECT_FALSE(status.Changed().TryTake());

  // Covers second and bare only, since first is already disconnecting; that is why the count
  // reaches 2 and not 3.
  status.Disconnect(0);
  calls.WaitFor(2);  // the second viewer's function ended its session first
  menu = status.Menu();
  // 19 items: first and bare remain, as the second ended itself, so two four-line blocks,
  // separators, Disconnect all and the fixed lines.
  ASSERT_EQ(menu.Items.size(), 19u);
  EXPECT_EQ(menu.Items[6], DisconnectLine(first, true));
  EXPECT_EQ(menu.Items[11], DisconnectLine(bare));
  // Disconnect all stays enabled while any connection is not disconnecting, and bare is never
  // marked.
  EXPECT_EQ(menu.Items[13], DisconnectAll(true)) << "the bare viewer's line is still enabled";
  EXPECT_EQ(calls.Count(), 2);
}

// Both functions only count and never call Ended, so both connections stay registered and
// disconnecting.
TEST_F(StatusTest, DisconnectAllDisabledWhenEveryViewerIsLeaving) {
  Calls calls;
  status.ConnectedSession("10.0.0.1:1", calls.Fn(), MakeHello("a", ""));
  status.ConnectedSession("10.0.0.2:2", calls.Fn(), MakeHello("b", ""));
  status.Disconnect(0);
  calls.WaitFor(2);
  EXPECT_THAT(status.Menu().Items, ::testing::Contains(DisconnectAll(false)));
}

// NewStatus's footer carries buildinfo::Display() and shows TLS, since a new model starts with TLS
// on.
TEST(NewStatusTest, FooterShowsTheBuildAndTlsIsOn) {
  std::unique_ptr<Status> status = NewStatus();
  EXPECT_EQ(status->Menu().Items.back(),
            Text("Kiv Remote \u00b7 TLS 1.3 \u00b7 " + buildinfo::Display()));
}

// The serial counter only grows, so an ended serial is not handed out again.
TEST_F(StatusTest, SerialsAreNeverReused) {
  const uint64_t a = status.ConnectedSession("x", nullptr, MakeHello("a", ""));
  status.Ended(a);
  EXPECT_EQ(status.ConnectedSession("y", nullptr, MakeHello("b", "")), a + 1);
}

TEST(LabelTest, CleanLabel) {
  EXPECT_EQ(cleanLabel("ann\nsmith"), "ann smith");
  EXPECT_EQ(cleanLabel("\t\u00b7 mac \u00b7 "), "mac");
  // A C1 control and DEL both become blanks; the trailing blank is then trimmed.
  EXPECT_EQ(cleanLabel("a\u0085b\x7f"), "a b");
  EXPECT_EQ(cleanLabel(" \u00b7 "), "");
  // A byte that is not valid UTF-8 becomes U+FFFD.
  EXPECT_EQ(cleanLabel("caf\xff"), "caf\ufffd");
  const std::string eighty(80, 'x');
  EXPECT_EQ(cleanLabel(eighty), eighty);
  EXPECT_EQ(cleanLabel(eighty + "y"), eighty + "\u2026");
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "\u00e9";
  // 81 two-byte characters: the first 80 characters, 160 bytes, are kept before the ellipsis.
  EXPECT_EQ(cleanLabel(wide), wide.substr(0, 160) + "\u2026") << "the limit counts characters";
}

TEST(LabelTest, ViewerLabel) {
  struct Case {
    std::string host, user, want;
  };
  const std::vector<Case> cases = {
      {"mac", "ann", "ann \u00b7 mac"},
      {"mac", "mac", "mac"},
      {"mac", "", "mac"},
      {"", "ann", "ann"},
      {"", "", "Connected viewer"},
      {" mac\n", "mac", "mac"},
      {"mac", "ann\nsmith", "ann smith \u00b7 mac"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ViewerLabel(c.host, c.user), c.want) << c.host << "/" << c.user;
}

TEST(LabelTest, PeerLabelOfShellSessions) {
  EXPECT_EQ(peerLabel(MakeHello("mac", "ann", proto::SessionKind::Shell)),
            "ann \u00b7 mac \u00b7 Shell");
  EXPECT_EQ(peerLabel(MakeHello("mac", "ann")), "ann \u00b7 mac");
  EXPECT_EQ(peerLabel(MakeHello("", "")), "Connected viewer");
  EXPECT_EQ(peerLabel(MakeHello("", "", proto::SessionKind::Shell)),
            "Connected viewer \u00b7 Shell");

  const std::string hundred(100, 'h');
  // A shell label is cut to 64 characters before the suffix is added; the screen label below is
  // cut at 80 by cleanLabel instead.
  EXPECT_EQ(peerLabel(MakeHello(hundred, "", proto::SessionKind::Shell)),
            std::string(64, 'h') + "\u2026 \u00b7 Shell");
  EXPECT_EQ(peerLabel(MakeHello(hundred, "")), std::string(80, 'h') + "\u2026");
  // sessionLabel adds whatever suffix it is given, not only Shell.
  EXPECT_EQ(sessionLabel("Files", MakeHello("mac", "", proto::SessionKind::Shell)),
            "mac \u00b7 Files");
}

}  // namespace
}  // namespace kiv::agentui
