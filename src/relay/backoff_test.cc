/*
 * Checks Backoff's nominal sequence, its restart after a long login, and the factor's scaling and
 * random range, with the factor fixed at 1.0 or 0.5 wherever exact waits are compared.
 */
#include "relay/backoff.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kiv::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayBackoff, NominalWaitsThenExhausted) {
  Backoff b([] { return 1.0; });
  const base::Duration want[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s};
  // Nine failures each give a wait; on the tenth call below count_ reaches 10, so Next returns
  // none.
  for (base::Duration w : want) EXPECT_EQ(b.Next(0s), std::optional<base::Duration>(w));
  EXPECT_EQ(b.Next(0s), std::nullopt);
  b.Reset();
  EXPECT_EQ(b.Next(0s), std::optional<base::Duration>(1s));
}

TEST(RelayBackoff, ALoginOfSixtySecondsStartsAnew) {
  Backoff b([] { return 1.0; });
  static_cast<void>(b.Next(0s));
  static_cast<void>(b.Next(0s));
  // A 59 s login keeps the count, so the third failure waits 4 s; a 60 s login then restarts it at
  // 1 s.
  EXPECT_EQ(b.Next(59s), std::optional<base::Duration>(4s));
  EXPECT_EQ(b.Next(60s), std::optional<base::Duration>(1s));
}

TEST(RelayBackoff, FactorScalesAndTheRandomOneStaysInRange) {
  Backoff half([] { return 0.5; });
  EXPECT_EQ(half.Next(0s), std::optional<base::Duration>(500ms));
  for (int i = 0; i < 200; ++i) {
    Backoff b;
    auto w = b.Next(0s);
    ASSERT_TRUE(w);
    EXPECT_GE(*w, 500ms);
    EXPECT_LT(*w, 1500ms);
  }
}

}  // namespace
}  // namespace kiv::relay
