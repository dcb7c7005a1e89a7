/*
 * Tests the relay clock against one certificate that the fixture issues from a test CA. Times are
 * offsets from a whole hour, which the comments call 12:00. The tests trace SkewOf at its
 * inclusive five-minute bounds, and Learn and the readers on an injected wall clock. They also
 * check the publishing order between skew and flag across threads, and the single process-wide
 * clock.
 */
#include "relay/relay_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/test_certs.h"
#include "relay/viewer_trust.h"

namespace kiv::relay {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const char kBehind[] = "this computer's clock is 5 minutes behind the relay's";
const char kAhead[] = "this computer's clock is 5 minutes ahead of the relay's";

class RelayClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = net::TestCa::Root("group");
    ASSERT_TRUE(ca.ok());
    net::CertOptions opts;
    opts.emails = {"ann@example.com"};
    opts.extKeyUsage = {std::string(net::kOidClientAuth)};
    opts.notBefore = noon_;
    opts.notAfter = noon_ + minutes(5);
    opts.extensions = {{std::string(kAIGrantOID), true, {0x30, 0x00}}};
    auto made = ca->Issue(opts);
    ASSERT_TRUE(made.ok());
    ai_ = made->Leaf();
  }

  // 12:00:00 on some day, in whole seconds.
  net::WallTime noon_ = std::chrono::time_point_cast<std::chrono::hours>(std::chrono::system_clock::now());
  net::Certificate ai_;  // valid 12:00:00 to 12:05:00, issued 12:04:00
};

TEST_F(RelayClockTest, SkewOfAtTheFiveMinuteEdges) {
  EXPECT_EQ(Issued(ai_), noon_ + minutes(4));
  // Issued at 12:04 against local 11:59 gives exactly +5 minutes, which still passes; one second
  // earlier gives 5:01 and a ClockError.
  SkewReading exact = SkewOf(ai_, noon_ - minutes(1));
  EXPECT_EQ(exact.skew, minutes(5));
  EXPECT_FALSE(exact.err);
  SkewReading beyond = SkewOf(ai_, noon_ - minutes(1) - seconds(1));
  EXPECT_EQ(beyond.skew, minutes(5) + seconds(1));
  ASSERT_TRUE(beyond.err);
  ASSERT_NE(beyond.err.As<ClockError>(), nullptr);
  EXPECT_FALSE(beyond.err.As<ClockError>()->AtLeast);
  EXPECT_TRUE(beyond.err.Text().starts_with(kBehind)) << beyond.err.Text();
  // Local 12:09 gives exactly -5 minutes and passes; one second later the local clock reads as
  // ahead.
  EXPECT_FALSE(SkewOf(ai_, noon_ + minutes(9)).err);
  SkewReading ahead = SkewOf(ai_, noon_ + minutes(9) + seconds(1));
  EXPECT_EQ(ahead.skew, -(minutes(5) + seconds(1)));
  EXPECT_TRUE(ahead.err.Text().starts_with(kAhead)) << ahead.err.Text();
}

TEST_F(RelayClockTest, LearnsOffsetOnFakeWallClock) {
  net::WallTime wall = noon_ + minutes(1);
  RelayClock clock([&wall] { return wall; });
  EXPECT_FALSE(clock.Learned());
  EXPECT_EQ(clock.Skew(), base::Duration::zero());
  EXPECT_EQ(clock.Slack(), minutes(5));
  EXPECT_EQ(clock.Now(), wall);

  // A failed Learn changes nothing.
  base::Error err = clock.Learn(ai_, noon_ - minutes(2));
  // Local 11:58 makes the skew 6 minutes, beyond kMaxSkew, so nothing is stored.
  ASSERT_NE(err.As<ClockError>(), nullptr);
  EXPECT_FALSE(clock.Learned());
  EXPECT_EQ(clock.Slack(), minutes(5));
  EXPECT_EQ(clock.Skew(), base::Duration::zero());

  // The relay issued at 12:04:00 while the local clock read 12:01:00.
  ASSERT_FALSE(clock.Learn(ai_, wall));
  EXPECT_TRUE(clock.Learned());
  EXPECT_EQ(clock.Skew(), minutes(3));
  EXPECT_EQ(clock.Slack(), seconds(5));
  // Now adds the 3-minute skew to the fake wall, and Local(12:05) subtracts it to give 12:02.
  EXPECT_EQ(clock.Now(), noon_ + minutes(4));
  wall += seconds(30);
  EXPECT_EQ(clock.Now(), noon_ + minutes(4) + seconds(30));
  EXPECT_EQ(clock.Local(noon_ + minutes(5)), noon_ + minutes(2));

  // A later Learn replaces the skew; a failing one keeps it.
  ASSERT_FALSE(clock.Learn(ai_, noon_ + minutes(6)));
  EXPECT_EQ(clock.Skew(), -minutes(2));
  // Local 13:00 gives a skew of -56 minutes; the returned error is truthy and the earlier -2
  // minutes stays.
  EXPECT_TRUE(clock.Learn(ai_, noon_ + hours(1)));
  EXPECT_EQ(clock.Skew(), -minutes(2));
  EXPECT_TRUE(clock.Learned());
}

TEST_F(RelayClockTest, ReaderThatSeesLearnedSeesSkew) {
  RelayClock clock([this] { return noon_; });
  std::atomic<bool> sawSkew{false};
  std::thread reader([&] {
    while (!clock.Learned()) std::this_thread::yield();
    sawSkew = clock.Skew() == minutes(3);
  });
  ASSERT_FALSE(clock.Learn(ai_, noon_ + minutes(1)));
  reader.join();
  EXPECT_TRUE(sawSkew);
}

TEST(ProcessRelayClockTest, OneForTheProcess) {
  EXPECT_EQ(&ProcessRelayClock(), &ProcessRelayClock());
  RelayClock& clock = ProcessRelayClock();
  // The process clock is shared, so its slack is only checked while nothing has learned a skew.
  if (!clock.Learned()) {
    EXPECT_EQ(clock.Slack(), minutes(5));
  }
  auto before = std::chrono::system_clock::now();
  // Subtracting the skew recovers the wall reading, which must fall between two system_clock
  // readings taken around it.
  net::WallTime now = clock.Now() - clock.Skew();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

}  // namespace
}  // namespace kiv::relay
