/*
 * Checks ActionRing's capacity, its order across the wrap, the blocking Wait and the end on Close.
 * It also checks that the native push turns invalid UTF-8 into an empty text.
 */
#include "agentui/action_ring.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "agentui/native.h"

namespace kiv::agentui {
namespace {

// Takes one record; its text as a string ("<none>" for null), freed.
std::string Take(ActionRing& ring, int32_t* action, uint64_t* token) {
  char* text = nullptr;
  *action = ring.Wait(token, &text);
  std::string out = text ? text : "<none>";
  std::free(text);
  return out;
}

TEST(ActionRing, TheSeventeenthPushIsRefusedAndRecordsComeOutInOrderAcrossTheWrap) {
  ActionRing ring;
  int32_t action = 0;
  uint64_t token = 0;
  // Move the oldest index along first, so the full ring wraps.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(ring.Push(1, 100 + i, nullptr));
    Take(ring, &action, &token);
  }
  for (int i = 0; i < ActionRing::kSlots; ++i) {
    // Odd records carry a text and even ones carry none, so the drain below checks both kinds.
    ASSERT_TRUE(ring.Push(i + 1, i, i % 2 ? "text" : nullptr)) << i;
  }
  // Refused with a text: the copy is freed (the leak checker would say so).
  EXPECT_FALSE(ring.Push(7, 99, "refused text"));
  EXPECT_EQ(ring.Count(), 16);
  for (int i = 0; i < ActionRing::kSlots; ++i) {
    const std::string text = Take(ring, &action, &token);
    EXPECT_EQ(action, i + 1);
    EXPECT_EQ(token, static_cast<uint64_t>(i));
    EXPECT_EQ(text, i % 2 ? "text" : "<none>");
  }
  // Once the ring is drained, a slot is free again.
  EXPECT_TRUE(ring.Push(2, 0, nullptr));
}

TEST(ActionRing, WaitBlocksUntilAPushAndEndsOnceClosed) {
  ActionRing ring;
  int32_t got = 0;
  uint64_t token = 0;
  // The consumer blocks in Wait until the push below lands.
  std::thread consumer([&] { Take(ring, &got, &token); });
  ASSERT_TRUE(ring.Push(6, 42, nullptr));
  consumer.join();
  EXPECT_EQ(got, 6);
  EXPECT_EQ(token, 42u);

  ASSERT_TRUE(ring.Push(3, 1, "kept"));
  ring.Close();
  // A closed ring refuses new records, but the record already queued still comes out.
  EXPECT_FALSE(ring.Push(3, 2, nullptr));
  EXPECT_EQ(Take(ring, &got, &token), "kept");  // drained before the end
  // Closed and empty, Wait answers -1 before writing through text, so a null text pointer is
  // accepted here.
  EXPECT_EQ(ring.Wait(&token, nullptr), -1);
  ring.Reset();
  EXPECT_TRUE(ring.Push(1, 1, "freed by the destructor"));
}

// kiv_menubar_push returns 1 when queued. Invalid UTF-8 arrives as an empty string rather than
// null, while a null text stays null.
TEST(ActionRing, TheNativePushQueuesInvalidUTF8AsEmpty) {
  MenuActions().Reset();
  ASSERT_EQ(kiv_menubar_push(9, 0, "bad \xff\xfe text"), 1);
  ASSERT_EQ(kiv_menubar_push(10, 0, "a@b.example"), 1);
  ASSERT_EQ(kiv_menubar_push(8, 0, nullptr), 1);
  uint64_t token = 0;
  char* text = nullptr;
  EXPECT_EQ(kiv_menubar_wait(&token, &text), 9);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  std::free(text);
  EXPECT_EQ(kiv_menubar_wait(&token, &text), 10);
  EXPECT_STREQ(text, "a@b.example");
  std::free(text);
  EXPECT_EQ(kiv_menubar_wait(&token, &text), 8);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
}  // namespace kiv::agentui
