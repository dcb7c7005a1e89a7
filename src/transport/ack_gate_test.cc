/*
 * Drives AckGate on a fake clock at 60 frames a second, covering the window arithmetic, admission
 * across a shrinking window, refused sends and acknowledgements, keyframe requests and Reset. The
 * fixture's seq holds the last number sent, so helpers and tests keep numbers rising.
 */
#include "transport/ack_gate.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;

// The frame interval at 60 frames a second, truncated to whole nanoseconds.
constexpr base::Duration k60fps(1'000'000'000 / 60);

class AckGateTest : public ::testing::Test {
 protected:
  // Admits and records frames until the gate closes; returns how many.
  size_t Fill() {
    size_t admitted = 0;
    // ReadyForce rather than Ready, so each frame is admitted and any keyframe request consumed,
    // as a sender would.
    while (gate.ReadyForce().first) {
      EXPECT_FALSE(gate.Sent(++seq));
      ++admitted;
    }
    return admitted;
  }

  // One exact round trip of rtt: frame seq+1 sent now, acknowledged rtt later.
  void RoundTrip(base::Duration rtt) {
    // Acknowledging seq retires every earlier frame too, so the gate ends with nothing in flight
    // and a sample of exactly rtt.
    ASSERT_TRUE(gate.ReadyForce().first);
    ASSERT_FALSE(gate.Sent(++seq));
    clock.Advance(rtt);
    ASSERT_FALSE(gate.Acknowledge(seq, false));
  }

  base::FakeClock clock;
  AckGate gate{clock};
  uint64_t seq = 0;
};

TEST_F(AckGateTest, NewGateAdmitsOneFrameUntilItIsAcknowledged) {
  EXPECT_TRUE(gate.Ready());
  EXPECT_EQ(gate.ReadyForce(), std::make_pair(true, false));
  ASSERT_FALSE(gate.Sent(1));
  EXPECT_FALSE(gate.Ready());
  EXPECT_EQ(gate.ReadyForce(), std::make_pair(false, false));
  clock.Advance(100ms);
  ASSERT_FALSE(gate.Acknowledge(1, false));
  EXPECT_TRUE(gate.Ready());
}

TEST_F(AckGateTest, WindowFollowsTheShortestRoundTrip) {
  struct Case {
    base::Duration rtt;
    size_t window;
  };
  // 1.5 frame intervals (25 ms less a nanosecond) is where rounding turns to 2.
  for (const Case& c : {Case{100ms, 6}, Case{40ms, 2}, Case{5ms, 1}, Case{1s, 12}, Case{24ms, 1},
                        Case{25ms, 2}, Case{2s, 12}}) {
    SCOPED_TRACE(c.rtt.count());
    // A fresh gate per case, so only its own sample counts. 40 ms gives (40,000,000 + 8,333,333) /
    // 16,666,666 = 2; 5 ms gives 0, raised to 1; 1 s gives 60, clamped to 12.
    AckGate fresh(clock);
    fresh.Pace(k60fps);
    // No admission needed: the new gate's window of one is empty.
    ASSERT_FALSE(fresh.Sent(++seq));
    clock.Advance(c.rtt);
    ASSERT_FALSE(fresh.Acknowledge(seq, false));
    size_t admitted = 0;
    while (fresh.ReadyForce().first) {
      ASSERT_FALSE(fresh.Sent(++seq));
      ++admitted;
    }
    EXPECT_EQ(admitted, c.window);
  }
}

TEST_F(AckGateTest, WindowStaysOneUntilIntervalAndRoundTripAreKnown) {
  // Without Pace the interval is zero, so even a 100 ms sample leaves the window at one.
  RoundTrip(100ms);
  EXPECT_EQ(Fill(), 1u) << "no interval yet";
  ASSERT_FALSE(gate.Acknowledge(seq, false));

  AckGate unmeasured(clock);
  unmeasured.Pace(k60fps);
  EXPECT_TRUE(unmeasured.ReadyForce().first);
  ASSERT_FALSE(unmeasured.Sent(1));
  EXPECT_FALSE(unmeasured.Ready()) << "no round trip yet";
}

TEST_F(AckGateTest, ShortestRoundTripNeverGrows) {
  gate.Pace(k60fps);
  RoundTrip(100ms);
  // The 1 s sample is longer than 100 ms, so the window stays 6.
  RoundTrip(1s);
  EXPECT_EQ(Fill(), 6u);
  clock.Advance(30ms);
  // Retires all six frames but samples only the last, 30 ms: (30,000,000 + 8,333,333) / 16,666,666
  // = 2.
  ASSERT_FALSE(gate.Acknowledge(seq, false));
  EXPECT_EQ(Fill(), 2u) << "a shorter trip narrows the window";
}

TEST_F(AckGateTest, SentRefusesRepeatedNumbersAndFramesBeyondTheWindow) {
  ASSERT_FALSE(gate.Sent(1));
  // Not admitted, and with no interval the window of one is already full.
  EXPECT_EQ(gate.Sent(2).Text(), "invalid send seq=2 sent=1 acked=0 in flight=1");
  ASSERT_FALSE(gate.Acknowledge(1, false));
  EXPECT_TRUE(gate.ReadyForce().first);
  // Refused because 1 is not above the last sent, though ReadyForce admitted it; Sent(2) then
  // passes because the window has room.
  EXPECT_EQ(gate.Sent(1).Text(), "invalid send seq=1 sent=1 acked=1 in flight=0");
  EXPECT_TRUE(gate.Ready()) << "a refused send records nothing";
  EXPECT_FALSE(gate.Sent(2));
}

TEST_F(AckGateTest, AdmittedFrameIsRecordedAfterTheWindowShrinks) {
  gate.Pace(k60fps);
  RoundTrip(100ms);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(gate.ReadyForce().first);
    ASSERT_FALSE(gate.Sent(++seq));
  }
  ASSERT_TRUE(gate.ReadyForce().first);
  // The window becomes (100 ms + 500 ms) / 1 s = 0, raised to 1, with five frames in flight.
  gate.Pace(1s);
  EXPECT_FALSE(gate.Sent(++seq)) << "admitted before the window shrank";
  EXPECT_FALSE(gate.Ready());
  EXPECT_TRUE(gate.Sent(++seq)) << "not admitted";
}

TEST_F(AckGateTest, AcknowledgementsOutOfRange) {
  gate.Pace(k60fps);
  RoundTrip(100ms);
  // With window 6 and nothing in flight these need no admission.
  for (uint64_t i = 2; i <= 4; ++i) ASSERT_FALSE(gate.Sent(i)) << i;
  clock.Advance(10ms);
  base::Signal& changed = gate.Changed();
  // Drains the notice from RoundTrip's acknowledgement so later checks see only new ones.
  while (changed.TryTake()) {
  }

  // A repeated send is refused with the gate's numbers, which shows what
  // each acknowledgement left in flight.
  EXPECT_EQ(gate.Acknowledge(5, false).Text(), "future acknowledgement 5 exceeds sent 4");
  EXPECT_FALSE(changed.TryTake()) << "a refused acknowledgement signals nothing";
  EXPECT_EQ(gate.Sent(4).Text(), "invalid send seq=4 sent=4 acked=1 in flight=3");

  EXPECT_FALSE(gate.Acknowledge(3, false));
  // Retires nothing more and takes no sample.
  EXPECT_FALSE(gate.Acknowledge(3, false));
  EXPECT_FALSE(gate.Acknowledge(2, false)) << "an older acknowledgement is no error";
  EXPECT_TRUE(changed.TryTake());
  EXPECT_FALSE(changed.TryTake()) << "notices coalesce";
  EXPECT_EQ(gate.Sent(4).Text(), "invalid send seq=4 sent=4 acked=3 in flight=1");
}

TEST_F(AckGateTest, AcknowledgementWithoutItsFrameGivesNoRoundTrip) {
  gate.Pace(k60fps);
  RoundTrip(100ms);
  ASSERT_FALSE(gate.Sent(10));
  ASSERT_FALSE(gate.Sent(12));
  clock.Advance(10ms);
  // Retires frame 10 and stops at 12; 10 is not 11, so no sample, though 10 ms would have given
  // (10,000,000 + 8,333,333) / 16,666,666 = 1.
  ASSERT_FALSE(gate.Acknowledge(11, false));
  EXPECT_EQ(gate.Sent(12).Text(), "invalid send seq=12 sent=12 acked=11 in flight=1");
  seq = 12;
  EXPECT_EQ(Fill(), 5u) << "frame 10 went without a sample: the window is still 6";
}

TEST_F(AckGateTest, ForcedKeyframeIsTakenByTheNextAdmittedFrameOnly) {
  ASSERT_FALSE(gate.Sent(1));
  // Acknowledging 0 retires nothing but still records the request.
  ASSERT_FALSE(gate.Acknowledge(0, true));
  EXPECT_EQ(gate.ReadyForce(), std::make_pair(false, false)) << "not admitted: the request stays";
  ASSERT_FALSE(gate.Acknowledge(1, false));
  EXPECT_EQ(gate.ReadyForce(), std::make_pair(true, true));
  EXPECT_EQ(gate.ReadyForce(), std::make_pair(true, false));

  ASSERT_FALSE(gate.Acknowledge(1, true));
  ASSERT_FALSE(gate.Acknowledge(1, false));
  EXPECT_EQ(gate.ReadyForce(), std::make_pair(true, true)) << "a later acknowledgement keeps the request";
}

TEST_F(AckGateTest, ResetForgetsFramesButKeepsNumbersAndRoundTrip) {
  gate.Pace(k60fps);
  RoundTrip(100ms);
  EXPECT_EQ(Fill(), 6u);
  clock.Advance(200ms);
  // Retires three of the six frames; Reset drops the other three.
  ASSERT_FALSE(gate.Acknowledge(seq - 3, true));
  gate.Reset();
  EXPECT_TRUE(gate.Ready());
  EXPECT_EQ(gate.ReadyForce(), std::make_pair(true, false)) << "the keyframe request is forgotten";
  // ReadyForce above admitted it, but seq equals the last number sent.
  EXPECT_TRUE(gate.Sent(seq)) << "numbers keep rising across a reset";
  EXPECT_EQ(Fill(), 6u) << "the measured round trip stays";
  EXPECT_EQ(gate.Acknowledge(seq + 1, false).Text(),
            "future acknowledgement " + std::to_string(seq + 1) + " exceeds sent " + std::to_string(seq));
}

}  // namespace
}  // namespace kiv::transport
