/*
 * Tests sessionInput on its own, with a fake engine that returns engineErr, a gate that counts
 * admissions, records each Refresh's force flag and answers granted, and a captured log. The tests
 * check which notices the viewer would get and when they are logged, across start, blocking,
 * failures and resumption.
 */
#include "agent/control_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input/errors.h"
#include "proto/input.h"

namespace kiv::agent {
namespace {

const std::string kAccessibility = "Accessibility text.";

// The input front over a fake engine and gate.
class SessionInputTest : public ::testing::Test {
 protected:
  // Each engine call records the message, and each admission runs the injection at once, so
  // admitted and handled move together.
  SessionInputTest()
      : input([this](const proto::Message& msg) {
                handled.push_back(msg);
                return engineErr;
              },
              permissionGate{[this](const std::function<base::Error()>& fn) {
                               admitted++;
                               return fn();
                             },
                             [this](bool force) {
                               refreshes.push_back(force);
                               return granted;
                             }},
              [this](const std::string& line) { log.push_back(line); }, kAccessibility) {}

  static proto::InputStatus Status(bool blocked, const std::string& text) { return {blocked, text}; }

  bool granted = true;
  base::Error engineErr;
  int admitted = 0;
  std::vector<bool> refreshes;
  std::vector<proto::Message> handled;
  std::vector<std::string> log;
  sessionInput input;
};

// The second start with Accessibility missing sends the blocked notice and logs once; the third
// returns nothing for the same reason.
TEST_F(SessionInputTest, StartChecksWithForceAndBlocksOnlyWithoutAccessibility) {
  EXPECT_EQ(input.start(), std::nullopt);
  EXPECT_EQ(refreshes, std::vector<bool>{true});
  granted = false;
  EXPECT_EQ(input.start(), Status(true, kAccessibility));
  EXPECT_EQ(log, std::vector<std::string>{
                     "[INPUT] Accessibility not granted: remote input is blocked, video continues"});
  EXPECT_EQ(input.start(), std::nullopt);  // same reason, told once
}

// SecureAttention gets its fixed notice with no admission; Ping and ClipboardState are left
// unhandled; each of the six input types passes the gate and the engine without a notice.
TEST_F(SessionInputTest, OnlyInputMessagesAreHandled) {
  auto [status, ok] = input.handle(proto::SecureAttention{});
  EXPECT_TRUE(ok);
  EXPECT_EQ(status, Status(false, "Ctrl+Alt+Del is not available on macOS."));
  EXPECT_EQ(admitted, 0);
  EXPECT_FALSE(input.handle(proto::Ping{}).second);
  EXPECT_FALSE(input.handle(proto::ClipboardState{}).second);
  for (const proto::Message& msg :
       {proto::Message(proto::InputReset{}), proto::Message(proto::Pointer{}),
        proto::Message(proto::Wheel{}), proto::Message(proto::LockState{}),
        proto::Message(proto::Text{"x"}), proto::Message(proto::Key{})}) {
    EXPECT_EQ(input.handle(msg), std::make_pair(std::optional<proto::InputStatus>(), true));
  }
  EXPECT_EQ(admitted, 6);
  EXPECT_EQ(handled.size(), 6u);
}

// Blocked at the start, the Key fails again for the same reason, so no second notice is sent.
TEST_F(SessionInputTest, AccessibilityBlockAndResumption) {
  granted = false;
  ASSERT_TRUE(input.start());
  engineErr = input::ErrAccessibilityMissing();
  EXPECT_EQ(input.handle(proto::Key{}).first, std::nullopt);  // already told
  // The permission returns; a LockState and an InputReset get through
  // without reporting the resumption, the next key reports it once.
  granted = true;
  engineErr = {};
  EXPECT_EQ(input.handle(proto::LockState{}).first, std::nullopt);
  EXPECT_EQ(input.handle(proto::InputReset{}).first, std::nullopt);
  // The first Key after the permission returns reports the resumption once, and the reason is then
  // cleared.
  EXPECT_EQ(input.handle(proto::Key{}).first, Status(false, "Remote input resumed."));
  EXPECT_EQ(input.handle(proto::Key{}).first, std::nullopt);
  EXPECT_EQ(log.back(), "[INPUT] Remote input resumed.");
  EXPECT_TRUE(input.blocked().empty());
}

// A wrapped capture-not-ready error is still recognised and leaves input unblocked. A posting
// failure blocks with the fixed text and is told once. A missing-Accessibility error switches the
// reason and is told again. While the gate still denies, a working key reports nothing; once it
// grants, the next key reports the resumption.
TEST_F(SessionInputTest, OtherFailuresAndTheMissingCapture) {
  engineErr = base::Error::Wrap(input::ErrCaptureNotReady(), "engine");
  EXPECT_EQ(input.handle(proto::Pointer{}), std::make_pair(std::optional<proto::InputStatus>(), true));
  EXPECT_TRUE(input.blocked().empty());
  engineErr = base::Error("input: posting failed");
  EXPECT_EQ(input.handle(proto::Key{}).first, Status(true, "Remote input failed on the Mac."));
  EXPECT_EQ(log.back(), "[INPUT] input: posting failed");
  EXPECT_EQ(input.handle(proto::Key{}).first, std::nullopt);
  engineErr = input::ErrAccessibilityMissing();
  EXPECT_EQ(input.handle(proto::Key{}).first, Status(true, kAccessibility));
  engineErr = {};
  // Still blocked for Accessibility as far as the gate knows: no resumption
  // notice until the gate answers granted again.
  granted = false;
  EXPECT_EQ(input.handle(proto::Key{}).first, std::nullopt);
  granted = true;
  EXPECT_EQ(input.handle(proto::Key{}).first, Status(false, "Remote input resumed."));
}

}  // namespace
}  // namespace kiv::agent
