/*
 * Tests the inbox's count and byte limits and its Ready notices. Also tests the packet assembler:
 * lone chunks passing through, chunks being joined, chunks with a differing header field being
 * refused while the state is kept, and the 16 MiB limit at its edges. One test checks slide-number
 * recency.
 */
#include "presentation/inbox.h"

#include <gtest/gtest.h>

#include <string>

#include "presentation/assembler.h"

namespace kiv::presentation {
namespace {

// A chunk of the given size filled with one byte; the ID lets tests follow the first-in, first-out
// order.
proto::AIPresentation Chunk(std::size_t bytes, bool more = false, uint64_t id = 1) {
  proto::AIPresentation m;
  m.Operation = "show";
  m.ID = id;
  m.More = more;
  m.Data = proto::Bytes::From(std::vector<uint8_t>(bytes, 0x5a));
  return m;
}

TEST(InboxTest, BoundsMessageCount) {
  Inbox inbox;
  // 512 empty messages fill the count limit though no bytes are queued, so the 513th is refused on
  // count alone.
  for (std::size_t i = 0; i < kInboxMessages; ++i) ASSERT_TRUE(inbox.Put(Chunk(0, false, i + 1)));
  EXPECT_FALSE(inbox.Put(Chunk(0, false, 999)));
  auto first = inbox.Take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->ID, 1u);
  // Taking the oldest frees one slot, so the next put succeeds.
  EXPECT_TRUE(inbox.Put(Chunk(0, false, 1000)));
}

TEST(InboxTest, BoundsQueuedBytes) {
  Inbox inbox;
  // Leaves 16384 bytes of room: 16385 is refused, 16384 fits because only going past the limit is
  // refused, and after that even one byte is too many.
  ASSERT_TRUE(inbox.Put(Chunk(kInboxBytes - 16384)));
  EXPECT_FALSE(inbox.Put(Chunk(16385)));
  EXPECT_TRUE(inbox.Put(Chunk(16384)));  // exactly the limit
  EXPECT_FALSE(inbox.Put(Chunk(1)));
  ASSERT_TRUE(inbox.Take().has_value());
  EXPECT_TRUE(inbox.Put(Chunk(1)));
}

TEST(InboxTest, TakeKeepsReadyRaisedWhileMoreRemain) {
  Inbox inbox;
  EXPECT_FALSE(inbox.Take().has_value());
  ASSERT_TRUE(inbox.Put(Chunk(1, false, 1)));
  ASSERT_TRUE(inbox.Put(Chunk(1, false, 2)));
  // Two puts each raise Ready, but the notices coalesce into one.
  ASSERT_TRUE(inbox.Ready().TryTake());
  EXPECT_FALSE(inbox.Ready().TryTake());  // two puts, one notice
  EXPECT_EQ(inbox.Take()->ID, 1u);
  // Take left a message behind and so raised Ready again; after the last message is taken nothing
  // is raised.
  EXPECT_TRUE(inbox.Ready().TryTake());
  EXPECT_EQ(inbox.Take()->ID, 2u);
  EXPECT_FALSE(inbox.Ready().TryTake());
}

TEST(AssemblerTest, SingleChunkPassesThroughUnchanged) {
  PacketAssembler a;
  const auto chunk = Chunk(10);
  auto out = a.Add(chunk);
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(out->value().data(), chunk.Data.data());  // not even copied
}

TEST(AssemblerTest, JoinsChunksThenStartsAfresh) {
  PacketAssembler a;
  auto first = Chunk(16384, true);
  // While More is set, Add succeeds with no bytes yet.
  ASSERT_FALSE(a.Add(first)->has_value());
  auto last = Chunk(5);
  last.Data = proto::Bytes::Copy(std::string_view("tail!"));
  auto joined = a.Add(last);
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined->has_value());
  // 16384 bytes from the first chunk plus 5 from the last give 16389.
  EXPECT_EQ(joined->value().size(), 16389u);
  EXPECT_EQ(joined->value().text().substr(16384), "tail!");
  // Empty again: a lone chunk of another presentation passes through.
  auto other = a.Add(Chunk(3, false, 7));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->value().size(), 3u);
}

TEST(AssemblerTest, RefusesChunksThatDisagree) {
  const std::function<void(proto::AIPresentation&)> changes[] = {
      [](auto& m) { m.ID = 2; },          [](auto& m) { m.Generation = 3; },
      [](auto& m) { m.Name = "b.png"; },  [](auto& m) { m.Operation = "slide"; },
      [](auto& m) { m.AtMicros = 9; },    [](auto& m) { m.Keyframe = true; },
      [](auto& m) { m.Preroll = true; },  [](auto& m) { m.Screen = 2; },
      [](auto& m) { m.Fullscreen = true; },
  };
  for (const auto& change : changes) {
    PacketAssembler a;
    // Each case uses a fresh assembler and one started packet, so only the changed field makes the
    // second chunk differ.
    ASSERT_TRUE(a.Add(Chunk(16384, true)).ok());
    auto next = Chunk(16384, true);
    change(next);
    auto out = a.Add(next);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), "chunks of one packet or picture disagree");
    // The state is as it was: a matching chunk still completes the packet.
    auto rest = a.Add(Chunk(1));
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(rest->value().size(), 16385u);
  }
}

TEST(AssemblerTest, SizeLimit) {
  // kPacketBytes is 16 MiB, so 1024 chunks of 16 KiB; the loop adds the first 1023 and each case
  // supplies the last.
  const std::size_t chunks = kPacketBytes / 16384;  // 1024 chunks of 16 KiB make 16 MiB
  struct Case {
    bool lastMore;
    std::size_t lastBytes;
    bool ok;
  };
  const Case cases[] = {
      {false, 16384, true},   // exactly 16 MiB, ending without More
      {true, 16384, false},   // exactly 16 MiB with More still set
      {false, 16385, false},  // one byte over
  };
  for (const auto& c : cases) {
    PacketAssembler a;
    for (std::size_t i = 0; i + 1 < chunks; ++i) ASSERT_TRUE(a.Add(Chunk(16384, true)).ok());
    auto out = a.Add(Chunk(c.lastBytes, c.lastMore));
    EXPECT_EQ(out.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(out->value().size(), kPacketBytes);
    } else {
      EXPECT_EQ(out.error().Text(), "a packet or picture exceeds the presentation size limit");
    }
  }
}

TEST(SlideRecencyTest, FifthNumberDropsTheLeastRecent) {
  proto::SlideRecency held;
  // Four distinct numbers fit without dropping any; the fifth distinct number drops the one used
  // longest ago, which is 2 once 1 has been used again.
  for (uint32_t n : {1u, 2u, 3u, 4u}) EXPECT_TRUE(held.Use(n).empty());
  EXPECT_TRUE(held.Use(1).empty());  // 1 is now the most recent
  EXPECT_EQ(held.Use(5), std::vector<uint32_t>{2});
  EXPECT_EQ(held.Numbers(), (std::vector<uint32_t>{3, 4, 1, 5}));
}

}  // namespace
}  // namespace kiv::presentation
