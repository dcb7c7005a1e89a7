/*
 * Tests three telemetry helpers: calcAvgP95, the metrics report line, and inputTiming. inputTiming
 * matches an input edge the agent applied with the first frame captured after it, and writes the
 * result into proto::VideoTelemetry. Every inputTiming test shares one fake clock and one wake
 * signal. handled wakes the sender, dropped only raises the edge count, and sent reports at most
 * one sample per edge.
 */
#include "agent/telemetry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "proto/input.h"

namespace kiv::agent {
namespace {

using namespace std::chrono_literals;

TEST(CalcAvgP95, TakesTheValueAtTheCeilingIndex) {
  struct Case {
    int n;
    double p95;  // values are 1..n, shuffled
  };
  // The expected p95 is the value at 1-based rank ceil(0.95·n): for n=20, ceil(19) is 19; for
  // n=21, ceil(19.95) is 20; for n=19, ceil(18.05) is 19.
  for (Case c : {Case{1, 1}, Case{19, 19}, Case{20, 19}, Case{21, 20}, Case{100, 95}}) {
    std::vector<double> values;
    // Values are pushed in descending order, so calcAvgP95 cannot rely on the input being sorted.
    // Their average is (n+1)/2.
    for (int i = c.n; i >= 1; i--) values.push_back(i);
    auto [avg, p95] = calcAvgP95(values);
    EXPECT_DOUBLE_EQ(avg, (c.n + 1) / 2.0) << c.n;
    EXPECT_DOUBLE_EQ(p95, c.p95) << c.n;
  }
  // Empty input gives zeros, and a single value is both the average and the p95.
  EXPECT_EQ(calcAvgP95({}), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(calcAvgP95({2.5}), (std::pair<double, double>{2.5, 2.5}));
}

TEST(Metrics, LineShowsTheWindowsRatesAndPercentiles) {
  metrics m;
  // Arguments are bytes, encode time and capture-to-send in microseconds. Over 2 s, 4000 bytes are
  // 32000 bits, which shows as 16.0kbps, and 2 frames show as fps 1.00.
  m.count(1000, 2ms, 5000);
  // A negative capture-to-send value is averaged as it is: (5000 − 1000)/2 = 2000 µs shows as
  // 2.000ms, while the p95 stays 5.000.
  m.count(3000, 4ms, -1000);
  m.dropped = 3;
  EXPECT_EQ(m.line("NETWORK", 2s),
            "[NETWORK] frames=2 fps=1.00 bitrate=16.0kbps encode=3.000/4.000ms "
            "capture_to_send=2.000/5.000ms (avg/p95) dropped=3");
  // The same counts over 1.5 s give 2/1.5 = 1.33 fps and 32000/1.5 bits per second, which shows as
  // 21.3kbps.
  EXPECT_EQ(m.line("NETWORK", 1500ms).substr(0, 40), "[NETWORK] frames=2 fps=1.33 bitrate=21.3");
  // clear also resets dropped, so every field prints as zero.
  m.clear();
  EXPECT_EQ(m.line("X", 1s),
            "[X] frames=0 fps=0.00 bitrate=0.0kbps encode=0.000/0.000ms "
            "capture_to_send=0.000/0.000ms (avg/p95) dropped=0");
  // print logs exactly one line, and rfind at position 0 checks that it starts with the same text
  // line gives.
  base::LogCapture log;
  m.print("NETWORK", 1s);
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("[NETWORK] frames=0 ", 0), 0u);
}

// Each test gets a fresh fake clock, signal and inputTiming. press() builds a left-button press,
// which counts as an edge.
class InputTimingTest : public ::testing::Test {
 protected:
  base::FakeClock clock;
  base::Signal wake;
  inputTiming timing{wake, clock};
  proto::VideoTelemetry telemetry;

  proto::Message press() { return proto::Pointer{proto::PointerAction::Press, proto::PointerButton::Left}; }
};

// A default pointer message, a lock state, an input reset and a secure attention message are not
// edges. Handling or dropping them neither wakes the sender nor changes what sent writes.
TEST_F(InputTimingTest, OnlyEdgesCountAndWake) {
  const std::vector<proto::Message> notEdges = {
      proto::Pointer{}, proto::LockState{true, false}, proto::InputReset{}, proto::SecureAttention{}};
  for (const proto::Message& msg : notEdges) {
    EXPECT_FALSE(inputEdge(msg));
    timing.handled(msg, clock.Now());
    timing.dropped(msg);
  }
  EXPECT_FALSE(wake.TryTake());
  clock.Advance(1s);
  timing.sent(telemetry, clock.Now(), 5, clock.Now());
  EXPECT_EQ(telemetry, proto::VideoTelemetry{});

  for (const proto::Message& msg :
       {proto::Message(proto::Key{0x41, 0x1e, true}), proto::Message(proto::Text{"a"}),
        proto::Message(proto::Wheel{}), press()}) {
    EXPECT_TRUE(inputEdge(msg));
  }
}

// The edge arrives at t0 and is applied 3 ms later, so InputApplyUs is 3000.
TEST_F(InputTimingTest, FirstFrameCapturedAfterTheEdgeCompletesTheSample) {
  const base::TimePoint arrival = clock.Now();
  clock.Advance(3ms);
  timing.handled(press(), arrival);
  EXPECT_TRUE(wake.TryTake());
  const base::TimePoint applied = clock.Now();

  // Captured before the edge was applied: no sample, even though sent later.
  clock.Advance(10ms);
  // The capture time is compared with the time the edge was applied, not with the send time.
  timing.sent(telemetry, applied - 1ms, 4, clock.Now());
  EXPECT_EQ(telemetry.InputEdges, 0u);

  timing.sent(telemetry, applied + 1ms, 5, clock.Now());
  EXPECT_EQ(telemetry.InputEdges, 1u);
  EXPECT_EQ(telemetry.InputApplyUs, 3000u);
  // The time to send is measured from the moment the edge was applied, not from its arrival: 10
  // ms, not 13.
  EXPECT_EQ(telemetry.InputToSendUs, 10000u);
  EXPECT_EQ(telemetry.InputFrameSeq, 5u);

  // Later frames leave the sample alone until the next edge.
  timing.sent(telemetry, clock.Now(), 6, clock.Now() + 1s);
  EXPECT_EQ(telemetry.InputFrameSeq, 5u);
}

// Dropped edges, which are what a view-only session gets, are counted but neither wake the sender
// nor start a sample.
TEST_F(InputTimingTest, ViewOnlyEdgesRaiseTheCountOnly) {
  timing.dropped(press());
  timing.dropped(proto::Key{});
  EXPECT_FALSE(wake.TryTake());
  clock.Advance(1ms);
  timing.sent(telemetry, clock.Now(), 1, clock.Now());
  EXPECT_EQ(telemetry.InputEdges, 0u);

  timing.handled(press(), clock.Now());
  timing.handled(proto::Key{}, clock.Now());
  clock.Advance(1ms);
  timing.sent(telemetry, clock.Now(), 2, clock.Now());
  // The count includes the two dropped edges.
  EXPECT_EQ(telemetry.InputEdges, 4u);  // only the last edge reports, with the count so far
}

// 5000 s is 5×10⁹ µs, which is above the 32-bit maximum of 4294967295, so the apply time
// saturates. A send time before the edge was applied gives a negative span, which clamps to 0.
TEST_F(InputTimingTest, MicrosecondsAreClampedToThirtyTwoBits) {
  const base::TimePoint arrival = clock.Now();
  clock.Advance(5000s);
  timing.handled(press(), arrival);
  const base::TimePoint applied = clock.Now();
  timing.sent(telemetry, applied + 1us, 1, applied - 1s);
  EXPECT_EQ(telemetry.InputApplyUs, 4294967295u);
  EXPECT_EQ(telemetry.InputToSendUs, 0u);
}

}  // namespace
}  // namespace kiv::agent
