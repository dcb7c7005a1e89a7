// The relay window on the headless scene, driving the real relay mode over a
// temporary relay folder, with the fake relay's address in its agent string.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/relay_mode.h"
#include "agentui/headless_test_util.h"
#include "agentui/menu_bar.h"
#include "agentui/native.h"
#include "base/log.h"
#include "macsettings/settings.h"
#include "relay/endpoint.h"
#include "relay/fake_relay.h"
#include "sim/person.h"

namespace kiv::agent {
namespace {

using agentui::HeadlessTest;
using sim::MainQueue;
using sim::Scene;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kToken = "group-token-7f3a9c";

std::optional<sim::Control> Find(const std::string& id) {
  std::optional<sim::AppWindow> w = Scene::Get().FindWindow("relay");
  if (!w || w->Find(id) == nullptr) return std::nullopt;
  return *w->Find(id);
}

std::string Text(const std::string& id) {
  std::optional<sim::Control> c = Find(id);
  return c ? c->Text : "<none>";
}

bool Visible() {
  std::optional<sim::AppWindow> w = Scene::Get().FindWindow("relay");
  return w && w->Visible;
}

class RelayWindowTest : public HeadlessTest {
 protected:
  RelayWindowTest() {
    char pattern[] = "/tmp/kiv-relay-window-XXXXXX";
    root = mkdtemp(pattern);
    relayOptions options;
    options.retry = std::chrono::milliseconds(50);
    mode = openRelayAt(root + "/relay", options);
    settings =
        std::make_unique<macsettings::Store>(root + "/settings.json", macsettings::Settings{});
    requests = agentui::NewRequests([] { return false; });
  }
  ~RelayWindowTest() override {
    bar.reset();
    mode.reset();
    std::filesystem::remove_all(root);
  }

  std::string AgentString() const {
    const relay::Endpoint e = relay.endpoint();
    return e.Address() + "#" + e.Pin + "!" + kToken;
  }

  void Show() {
    bar = agentui::ShowStatus(status, *settings, *requests, "Build 1", clock, mode.get());
    ASSERT_TRUE(DrainUntil([] { return Line("Relay…").has_value(); }));
    sim::person::ChooseMenuLine(agentui::headless::kStatusItem, "Relay…");
    ASSERT_TRUE(DrainUntil(Visible));
  }

  // Clicks and waits for the action's result in the status line.
  bool ClickAndWait(const std::string& id) {
    sim::person::Click(id);
    MainQueue::Get().Drain();
    if (Text("relay.status") != "Saving…") return false;
    return DrainUntil([] { return Text("relay.status") != "Saving…"; });
  }

  std::string root;
  base::LogCapture logs;
  relaytest::FakeRelay relay;
  std::unique_ptr<macRelay> mode;
  agentui::Status status{clock, "1.0"};
  std::unique_ptr<macsettings::Store> settings;
  std::unique_ptr<agentui::Requests> requests;
  std::unique_ptr<agentui::MenuBar> bar;
};

TEST_F(RelayWindowTest, EnrollListPeopleAndDisconnect) {
  Show();
  EXPECT_EQ(Scene::Get().FindWindow("relay")->Title, "Kiv Remote — Relay");
  EXPECT_EQ(Scene::Get().KeyWindow(), "relay");
  EXPECT_EQ(Text("relay.line"), mode->View().Line);
  EXPECT_EQ(Text("relay.connect"), "Connect");
  EXPECT_FALSE(Find("relay.emails")) << "no people rows without a relay";
  EXPECT_FALSE(Find("relay.disconnect"));

  sim::person::Type("relay.agentString", AgentString());
  MainQueue::Get().Drain();
  EXPECT_EQ(Find("relay.agentString")->Kind, "secureField");
  EXPECT_THAT(Scene::Get().Snapshot().dump(), Not(HasSubstr(kToken))) << "shown masked";
  EXPECT_FALSE(Text("relay.agentString").empty());
  ASSERT_TRUE(ClickAndWait("relay.connect"));
  EXPECT_EQ(Text("relay.status"), "Saved.");
  EXPECT_EQ(Text("relay.agentString"), "") << "emptied once saved";
  EXPECT_EQ(Text("relay.connect"), "Change relay");
  EXPECT_EQ(Text("relay.emails"),
            "Nobody yet. Add the relay email address of each person who may connect.");
  ASSERT_TRUE(Find("relay.disconnect"));
  ASSERT_TRUE(DrainUntil([] {
    for (const sim::MenuLine& line : Menu()) {
      if (line.Title.rfind("Relay: ", 0) == 0) return true;
    }
    return false;
  }));
  EXPECT_TRUE(Line("Relay…"));

  sim::person::Type("relay.emailField", "ann@example.com");
  ASSERT_TRUE(ClickAndWait("relay.add"));
  EXPECT_EQ(Text("relay.status"), "Saved.");
  EXPECT_EQ(Text("relay.emailField"), "");
  ASSERT_TRUE(DrainUntil([] { return Text("relay.emails") == "ann@example.com"; }));
  sim::person::Type("relay.emailField", "bob@example.com");
  ASSERT_TRUE(ClickAndWait("relay.add"));
  ASSERT_TRUE(
      DrainUntil([] { return Text("relay.emails") == "ann@example.com\nbob@example.com"; }));

  struct Refusal {
    const char* button;
    const char* address;
    const char* status;
  } refusals[] = {
      {"relay.add", "ann@example.com", "This address is already trusted."},
      {"relay.remove", "cy@example.com", "This address is not on the trusted list."},
  };
  for (const Refusal& r : refusals) {
    sim::person::Type("relay.emailField", r.address);
    ASSERT_TRUE(ClickAndWait(r.button));
    EXPECT_EQ(Text("relay.status"), r.status);
    EXPECT_EQ(Text("relay.emailField"), r.address) << "kept for correcting";
  }

  // The view loop's refresh after a change keeps the result on screen.
  sim::person::Type("relay.emailField", "bob@example.com");
  ASSERT_TRUE(ClickAndWait("relay.remove"));
  ASSERT_TRUE(DrainUntil([] { return Text("relay.emails") == "ann@example.com"; }));
  EXPECT_EQ(Text("relay.status"), "Saved.");

  // Reopening clears the result.
  sim::person::PressReturn();
  MainQueue::Get().Drain();
  EXPECT_FALSE(Visible());
  sim::person::ChooseMenuLine(agentui::headless::kStatusItem, "Relay…");
  ASSERT_TRUE(DrainUntil(Visible));
  EXPECT_EQ(Text("relay.status"), "");

  ASSERT_TRUE(ClickAndWait("relay.disconnect"));
  EXPECT_EQ(Text("relay.status"), "Saved.");
  EXPECT_EQ(Text("relay.connect"), "Connect");
  EXPECT_FALSE(Find("relay.emails"));
  EXPECT_FALSE(mode->View().Configured);

  EXPECT_THAT(Scene::Get().Snapshot().dump(), Not(HasSubstr(kToken)));
  for (const std::string& line : logs.Lines()) EXPECT_THAT(line, Not(HasSubstr(kToken)));
}

TEST_F(RelayWindowTest, AViewersStringIsRefusedAsASentenceAndKept) {
  Show();
  // A viewer's string lacks the group token.
  const relay::Endpoint e = relay.endpoint();
  sim::person::Type("relay.agentString", e.Address() + "#" + e.Pin);
  ASSERT_TRUE(ClickAndWait("relay.connect"));
  const std::string shown = Text("relay.status");
  ASSERT_GT(shown.size(), 2u);
  EXPECT_TRUE(shown[0] >= 'A' && shown[0] <= 'Z') << shown;
  EXPECT_EQ(shown.back(), '.');
  EXPECT_NE(shown, "Saved.");
  EXPECT_FALSE(Text("relay.agentString").empty()) << "kept for correcting";
  EXPECT_EQ(Text("relay.connect"), "Connect");
  EXPECT_TRUE(Find("relay.connect")->Enabled);
}

// Without the action loop the test reads the queued actions itself.
TEST_F(RelayWindowTest, OneActionAtATimeAndABusyQueue) {
  agentui::headless::OpenRelay();
  kiv_relay_update(1, "relay.example:443 · connected", "", "");
  MainQueue::Get().Drain();
  EXPECT_EQ(Text("relay.emails"),
            "Nobody yet. Add the relay email address of each person who may connect.");

  sim::person::Type("relay.agentString", AgentString());
  sim::person::Click("relay.connect");
  MainQueue::Get().Drain();
  EXPECT_EQ(Text("relay.status"), "Saving…");
  EXPECT_FALSE(Find("relay.connect")->Enabled);
  EXPECT_FALSE(Find("relay.disconnect")->Enabled);
  sim::person::Click("relay.connect");
  MainQueue::Get().Drain();
  EXPECT_EQ(agentui::MenuActions().Count(), 1) << "a click while saving does nothing";
  uint64_t token = 1;
  char* text = nullptr;
  ASSERT_EQ(agentui::MenuActions().Wait(&token, &text), 7);
  EXPECT_EQ(token, 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), AgentString());
  std::free(text);

  kiv_relay_update(1, "relay.example:443 · connected", "", "");
  MainQueue::Get().Drain();
  EXPECT_EQ(Text("relay.status"), "Saving…") << "a refresh does not end the action";
  kiv_relay_update(1, "relay.example:443 · connected", "", "Saved.");
  MainQueue::Get().Drain();
  EXPECT_TRUE(Find("relay.connect")->Enabled);

  for (int i = 0; i < agentui::ActionRing::kSlots; ++i) {
    ASSERT_TRUE(agentui::MenuActions().Push(0, 0, nullptr));
  }
  sim::person::Type("relay.emailField", "ann@example.com");
  sim::person::Click("relay.add");
  MainQueue::Get().Drain();
  EXPECT_EQ(Text("relay.status"), "Busy. Please try again.");
  EXPECT_THAT(Scene::Get().Events(), ::testing::Contains("beep"));
  EXPECT_TRUE(Find("relay.add")->Enabled) << "still usable";
  EXPECT_EQ(Text("relay.emailField"), "ann@example.com");
}

}  // namespace
}  // namespace kiv::agent
