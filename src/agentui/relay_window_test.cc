/*
 * Checks that relayAction turns window actions 7 to 10 into the matching RelayControl call and
 * turns each error into the sentence the window shows. ScriptedRelay records every call as text
 * and fails with fail once it is set, so one object serves both the success run and the error
 * table.
 */
#include "agentui/relay_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/signal.h"

namespace kiv::agentui {
namespace {

// Fails every operation with the scripted text and records what it was asked.
class ScriptedRelay final : public RelayControl {
 public:
  base::Error AddEmail(std::string_view text) override {
    return answer("add " + std::string(text));
  }
  base::Signal& Changed() override { return changed_; }
  base::Error RemoveEmail(std::string_view text) override {
    return answer("remove " + std::string(text));
  }
  base::Error RemoveRelay() override { return answer("remove relay"); }
  base::Error SetRelay(std::string_view text) override {
    return answer("set " + std::string(text));
  }
  RelayView View() override { return {}; }

  std::optional<std::string> fail;
  std::vector<std::string> calls;

 private:
  base::Error answer(std::string call) {
    calls.push_back(std::move(call));
    // With fail unset the Error is empty, which relayAction reports as "Saved.".
    return fail ? base::Error(*fail) : base::Error();
  }
  base::Signal changed_;
};

TEST(RelayAction, EachActionAndItsResultAsASentence) {
  ScriptedRelay relay;
  EXPECT_EQ(relayAction(relay, 7, "h:1#p!t"), "Saved.");
  // Removing the relay takes no text, so the recorded call is just "remove relay" whatever text
  // was passed.
  EXPECT_EQ(relayAction(relay, 8, "ignored"), "Saved.");
  EXPECT_EQ(relayAction(relay, 9, "a@b.c"), "Saved.");
  EXPECT_EQ(relayAction(relay, 10, "a@b.c"), "Saved.");
  EXPECT_EQ(relay.calls,
            (std::vector<std::string>{"set h:1#p!t", "remove relay", "add a@b.c", "remove a@b.c"}));

  // Each case shows one rule: only a plain ASCII lowercase first letter is raised ("élan" stays),
  // a full stop already there is not doubled, and an empty error still gets its full stop.
  struct Case {
    std::string error;
    std::string shown;
  } cases[] = {
      {"this address is already trusted", "This address is already trusted."},
      {"relay: bad pin.", "Relay: bad pin."},
      {"Already a sentence", "Already a sentence."},
      {"élan is not ASCII", "élan is not ASCII."},
      {"2 reasons", "2 reasons."},
      {"", "."},
  };
  for (const Case& c : cases) {
    relay.fail = c.error;
    EXPECT_EQ(relayAction(relay, 9, "x"), c.shown) << c.error;
  }
}

}  // namespace
}  // namespace kiv::agentui
