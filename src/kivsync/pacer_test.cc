/*
 * Checks the pacer with scripted sent, ack and room steps at millisecond offsets on a fake clock,
 * then its reset and round-trip history, then waitRoom. Each WaitRoomTest runs waitRoom on a
 * worker thread that fills result, while the test thread pushes acknowledgements, changes the
 * priority and busy answers and moves the fake clock. Join must come before result is read.
 */
#include "kivsync/pacer.h"

#include <thread>

#include <gtest/gtest.h>

namespace kiv::kivsync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One step of a pacer script at a time in milliseconds after the start.
struct Step {
  enum Op { Window, Sent, Ack, Room, HighRoom } op;
  // The window for Window, the chunk end for Sent, the written offset for Ack, and the chunk size
  // for Room and HighRoom.
  int64_t value;
  int ms = 0;
  int64_t want = 0;  // the window after Window, Sent and Ack; 1 or 0 for Room
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  int64_t wantAcked = -1;  // checked when not -1
};

TEST(PacerTest, Script) {
  // Halving trace: a 10 ms first round trip sets the base and adds 268435456/1048576 = 256. The 50
  // ms trip at 150 is beyond the base plus 5 ms and halves the window to 524416. The 60 ms trip at
  // 160 comes only 10 ms after that cut, so there is no halving. The 100 ms trip at 300 comes 150
  // ms after it and halves again. Floor trace: 20000 gains 13421, halves to 16710, and then 8355
  // is raised to 16384.
  const std::vector<Case> cases = {
      {"the first acknowledgement sets the base and doubles the window",
       {{Step::Sent, 16384, 0, 16384}, {Step::Ack, 16384, 30, 32768}}},
      {"with nothing in flight a chunk may always go",
       {{Step::Room, 65536, 0, 1},
        {Step::Sent, 16384, 0, 16384},
        {Step::Room, 16384, 0, 0},
        {Step::Ack, 16384, 1, 32768},
        {Step::Room, 1 << 20, 1, 1}}},
      {"slow acknowledgements halve the window at most once per round trip",
       {{Step::Window, 1048576},
        {Step::Sent, 16384, 0},
        {Step::Ack, 16384, 10, 1048832},
        {Step::Sent, 32768, 100},
        {Step::Sent, 49152, 100},
        {Step::Ack, 32768, 150, 524416},
        {Step::Ack, 49152, 160, 524416},
        {Step::Sent, 65536, 200},
        {Step::Ack, 65536, 300, 262208}}},
      {"the window never falls below 16 KiB",
       {{Step::Window, 20000},
        {Step::Sent, 16384, 0},
        {Step::Ack, 16384, 10, 20000 + 268435456 / 20000},
        {Step::Sent, 32768, 100},
        {Step::Ack, 32768, 200, (20000 + 268435456 / 20000) / 2},
        {Step::Sent, 49152, 300},
        {Step::Ack, 49152, 600, 16384}}},
      {"growth shrinks as the window grows",
       {{Step::Window, 65536}, {Step::Sent, 16384, 0}, {Step::Ack, 16384, 1, 69632}}},
      {"growth at 1 MiB", {{Step::Window, 1048576}, {Step::Sent, 16384, 0}, {Step::Ack, 16384, 1, 1048832}}},
      {"the window is capped at 4 MiB",
       {{Step::Window, 4194304 - 32},
        {Step::Sent, 16384, 0},
        {Step::Ack, 16384, 1, 4194304},
        {Step::Sent, 32768, 1},
        {Step::Ack, 32768, 2, 4194304}}},
      {"an acknowledgement that covers no chunk end moves only the acknowledged bytes",
       {{Step::Sent, 16384, 0, 16384}, {Step::Ack, 8192, 5, 16384}},
       8192},
      {"high priority lets 4 MiB be in flight whatever the window",
       {{Step::Sent, 4194304 - 65536, 0, 16384},
        {Step::HighRoom, 65536, 0, 1},
        {Step::Room, 16384, 0, 0},
        {Step::Sent, 4194304, 0},
        {Step::HighRoom, 65536, 0, 0},
        {Step::Ack, 4194304, 1, 32768}},
       4194304},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    const TimePoint start = clock.Now();
    pacer p;
    p.begin();
    for (const Step& s : c.steps) {
      const TimePoint at = start + milliseconds(s.ms);
      switch (s.op) {
        case Step::Window:
          // Set after begin, which only replaces a zero window, so the scripted value stands.
          p.window = s.value;
          break;
        case Step::Sent:
          p.sent(s.value, at);
          break;
        case Step::Ack:
          p.ack(s.value, at);
          break;
        case Step::Room:
          EXPECT_EQ(p.room(s.value, false), s.want == 1) << s.value;
          // Room steps use want as a yes or no, so the window check below is skipped.
          continue;
        case Step::HighRoom:
          EXPECT_EQ(p.room(s.value, true), s.want == 1) << s.value;
          continue;
      }
      // A zero want leaves the window unchecked, as in the Window steps and the Sent and Ack steps
      // that give no window.
      if (s.want != 0) {
        EXPECT_EQ(p.window, s.want) << "step at " << s.ms << " ms, value " << s.value;
      }
    }
    if (c.wantAcked != -1) {
      EXPECT_EQ(p.acked(), c.wantAcked);
    }
  }
}

// The 10 ms acknowledgement doubles 16384 to 32768 and opens one history bucket; begin drops the
// file's offsets and marks but keeps both.
TEST(PacerTest, BeginKeepsWindowAndHistory) {
  base::FakeClock clock;
  pacer p;
  p.begin();
  p.sent(16384, clock.Now());
  p.ack(16384, clock.Now() + milliseconds(10));
  p.sent(32768, clock.Now());
  p.begin();
  EXPECT_EQ(p.window, 32768);
  EXPECT_EQ(p.sentEnd, 0);
  EXPECT_EQ(p.acked(), 0);
  EXPECT_TRUE(p.marks.empty());
  EXPECT_EQ(p.buckets.size(), 1u);
}

TEST(PacerTest, RoundTripHistoryKeepsTwelveBucketsOfTenSeconds) {
  base::FakeClock clock;
  const TimePoint start = clock.Now();
  pacer p;
  EXPECT_EQ(p.base(milliseconds(100), start), milliseconds(100));
  // Nine seconds in is still inside the first bucket, so its minimum drops to 50 ms and no bucket
  // is added.
  EXPECT_EQ(p.base(milliseconds(50), start + seconds(9)), milliseconds(50));
  EXPECT_EQ(p.buckets.size(), 1u);
  for (int i = 1; i <= 11; ++i) {
    EXPECT_EQ(p.base(milliseconds(200), start + seconds(10 * i)), milliseconds(50));
    EXPECT_EQ(p.buckets.size(), static_cast<size_t>(i + 1));
  }
  // The thirteenth bucket pushes out the first one and its minimum.
  EXPECT_EQ(p.base(milliseconds(200), start + seconds(120)), milliseconds(200));
  EXPECT_EQ(p.buckets.size(), 12u);
}

// waitRoom runs on its own thread while the test moves the fake clock.
class WaitRoomTest : public ::testing::Test {
 protected:
  void Run(int64_t size, uint32_t id) {
    worker = std::thread([this, size, id] {
      const roomWait w{clock, ctx, acks, high, busy};
      result.emplace(waitRoom(p, w, size, id));
    });
  }
  void Join() { worker.join(); }

  base::FakeClock clock;
  base::Context ctx;
  base::Queue<proto::SyncAck> acks{1024};
  std::atomic<bool> high{false};
  std::atomic<int> busyCalls{0};
  std::atomic<int64_t> busyMillis{1000};
  // Counts every call and answers busyMillis, read fresh each time so the test can change it
  // during a wait.
  std::function<Duration()> busy = [this] {
    ++busyCalls;
    return Duration(milliseconds(busyMillis.load()));
  };
  pacer p;
  std::optional<base::Result<std::optional<proto::SyncAck>>> result;
  std::thread worker;
};

// The busy answer of 1000 ms is capped to 20 ms, so the wait ends only at the twentieth
// millisecond and busy is asked again. Once busy answers 0, the empty pacer has room, which makes
// three calls in all.
TEST_F(WaitRoomTest, BusyHoldsSendingBackTwentyMillisecondsAtATime) {
  p.begin();
  Run(kChunk, 1);
  // Waits for the worker to arm its timer so that the clock moves under it.
  clock.WaitForTimers(1);
  EXPECT_EQ(busyCalls, 1);
  clock.Advance(milliseconds(19));
  EXPECT_EQ(busyCalls, 1);
  clock.Advance(milliseconds(1));
  clock.WaitForTimers(1);
  EXPECT_EQ(busyCalls, 2);
  busyMillis = 0;
  clock.Advance(milliseconds(20));
  Join();
  ASSERT_TRUE(result->ok());
  EXPECT_FALSE(result->value().has_value());
  EXPECT_EQ(busyCalls, 3);
}

TEST_F(WaitRoomTest, HighPriorityNeverAsksBusy) {
  high = true;
  p.begin();
  // 4 MiB less 64 KiB in flight, plus a 64 KiB chunk, is exactly kMaxWindow, so room answers at
  // once.
  p.sent(4194304 - kHighChunk, clock.Now());
  Run(kHighChunk, 1);
  Join();
  EXPECT_TRUE(result->ok() && !result->value());
  EXPECT_EQ(busyCalls, 0);
}

TEST_F(WaitRoomTest, AcknowledgementsOpenRoomOrEndTheTransfer) {
  busyMillis = 0;
  p.begin();
  p.sent(16384, clock.Now());
  // Full window: the acknowledgement of another transfer changes nothing,
  // this transfer's progress makes room.
  acks.TryPush(proto::SyncAck{7, 16384, 0});
  acks.TryPush(proto::SyncAck{1, 16384, 0});
  Run(kChunk, 1);
  Join();
  EXPECT_TRUE(result->ok() && !result->value());
  EXPECT_EQ(p.acked(), 16384);

  p.sent(32768, clock.Now());
  p.sent(49152, clock.Now());
  p.sent(65536, clock.Now());
  // The other transfer's non-zero status is dropped too, because the id is checked before the
  // status. The window, 32768 after the first acknowledgement, still cannot take 16384 more on top
  // of 49152 in flight.
  acks.TryPush(proto::SyncAck{9, 0, 6});
  acks.TryPush(proto::SyncAck{1, 20000, 2});
  Run(kChunk, 1);
  Join();
  ASSERT_TRUE(result->ok());
  ASSERT_TRUE(result->value().has_value());
  EXPECT_EQ(result->value()->Status, 2);
  EXPECT_EQ(result->value()->Written, 20000u);
}

TEST_F(WaitRoomTest, EndOfTheContextIsAnError) {
  auto [child, cancel] = base::WithCancel(ctx);
  busyMillis = 0;
  p.begin();
  // 32768 in flight exceeds the 16384 window, so waitRoom keeps waiting in kIdleWait steps until
  // the cancel.
  p.sent(16384, clock.Now());
  p.sent(32768, clock.Now());
  worker = std::thread([&, c = child] {
    const roomWait w{clock, c, acks, high, busy};
    result.emplace(waitRoom(p, w, kChunk, 1));
  });
  clock.WaitForTimers(1);
  cancel();
  Join();
  ASSERT_FALSE(result->ok());
  EXPECT_TRUE(result->error().Is(base::ErrCanceled()));
}

}  // namespace
}  // namespace kiv::kivsync
