/*
 * Tests of Pipe's synchronous delivery, close, deadline and timed-out-write rules; a helper thread
 * from std::async blocks in one call while the test thread acts on the other end, with short
 * sleeps letting it reach the blocking point.
 */
#include "net/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

TEST(Pipe, WriteReturnsOnlyOnceTheReaderHasEverything) {
  auto [a, b] = Pipe();
  std::atomic<bool> written{false};
  auto writer = std::async(std::launch::async, [&, conn = a.get()] {
    base::Error err = conn->WriteString("abcdef");
    written = true;
    return err;
  });
  uint8_t buf[4];
  auto n = b->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, buf + *n), "abcd");
  // Gives a Write that returned too early time to set the flag; it must still be waiting on the
  // last two bytes.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(written.load());
  n = b->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, buf + *n), "ef");
  // A false Error means the Write succeeded.
  EXPECT_FALSE(writer.get());
  EXPECT_EQ(a->LocalAddr(), "pipe");
}

TEST(Pipe, CloseGivesEofToPeerAndClosedToSelf) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(a->Close());
  uint8_t buf[4];
  EXPECT_TRUE(b->Read(buf).error() == base::ErrEOF());
  EXPECT_TRUE(b->WriteString("x") == ErrClosedPipe());
  EXPECT_TRUE(a->Read(buf).error() == base::ErrClosed());
  EXPECT_TRUE(a->WriteString("x") == base::ErrClosed());
  EXPECT_TRUE(a->Close() == base::ErrClosed());
}

TEST(Pipe, CloseWakesBlockedReadAndWrite) {
  auto [a, b] = Pipe();
  auto reader = std::async(std::launch::async, [conn = a.get()] {
    uint8_t buf[4];
    return conn->Read(buf).error();
  });
  // A second pipe, so closing d, the writer's peer, gives the writer ErrClosedPipe while a's own
  // blocked reader sees ErrClosed.
  auto [c, d] = Pipe();
  auto writer = std::async(std::launch::async, [conn = c.get()] { return conn->WriteString("x"); });
  std::this_thread::sleep_for(30ms);
  ASSERT_FALSE(a->Close());
  ASSERT_FALSE(d->Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reader.get() == base::ErrClosed());
  EXPECT_TRUE(writer.get() == ErrClosedPipe());
}

TEST(Pipe, DeadlinesApplyToBlockedCallsAndCanBeCleared) {
  auto [a, b] = Pipe();
  auto reader = std::async(std::launch::async, [conn = a.get()] {
    uint8_t buf[4];
    return conn->Read(buf).error();
  });
  std::this_thread::sleep_for(30ms);
  // Set after the reader blocked, showing that a new deadline reaches a call already waiting.
  ASSERT_FALSE(a->SetReadDeadline(After(10ms)));
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(reader.get() == base::ErrTimeout());

  // A deadline in the past fails the write before any byte is offered.
  ASSERT_FALSE(b->SetWriteDeadline(After(-1s)));
  EXPECT_TRUE(b->WriteString("x") == base::ErrTimeout());
  ASSERT_FALSE(b->SetWriteDeadline(Deadline{}));
  ASSERT_FALSE(a->SetReadDeadline(Deadline{}));
  auto writer = std::async(std::launch::async, [conn = b.get()] { return conn->WriteString("ok"); });
  uint8_t buf[2];
  ASSERT_FALSE(ReadFull(*a, buf));
  EXPECT_FALSE(writer.get());
}

TEST(Pipe, TimedOutWriteDeliversNoMore) {
  auto [a, b] = Pipe();
  ASSERT_FALSE(a->SetWriteDeadline(After(30ms)));
  // No one reads, so the write times out after about 30ms and its offer is withdrawn.
  EXPECT_TRUE(a->WriteString("lost") == base::ErrTimeout());
  ASSERT_FALSE(a->SetWriteDeadline(Deadline{}));
  auto writer = std::async(std::launch::async, [conn = a.get()] { return conn->WriteString("kept"); });
  uint8_t buf[4];
  ASSERT_FALSE(ReadFull(*b, buf));
  // Reading "kept" shows nothing of the timed-out "lost" was left for the reader.
  EXPECT_EQ(std::string(buf, buf + 4), "kept");
  EXPECT_FALSE(writer.get());
}

}  // namespace
}  // namespace kiv::net
