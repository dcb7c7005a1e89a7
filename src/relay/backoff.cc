/*
 * Next turns the count of failures in a row into a doubling wait capped at 30 s, scaled by
 * Factor's injected or random multiplier.
 */
#include "relay/backoff.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "net/crypto.h"

namespace kiv::relay {

namespace {

constexpr int kExhaustedAt = 10;
constexpr auto kFirstWait = std::chrono::seconds(1);
constexpr auto kLongestWait = std::chrono::seconds(30);
constexpr auto kResetAfter = std::chrono::seconds(60);

}  // namespace

double Backoff::Factor() const {
  if (factor_) return factor_();
  net::Bytes random = net::RandomBytes(8);
  uint64_t bits = 0;
  std::memcpy(&bits, random.data(), sizeof(bits));
  // The top 53 random bits divided by 2^53 give a fraction in [0, 1), so the factor lies in [0.5,
  // 1.5).
  return 0.5 + static_cast<double>(bits >> 11) / static_cast<double>(uint64_t{1} << 53);
}

std::optional<base::Duration> Backoff::Next(base::Duration lived) {
  if (lived >= kResetAfter) count_ = 0;
  int n = count_++;
  if (count_ >= kExhaustedAt) return std::nullopt;
  base::Duration wait = kFirstWait;
  // The count before this failure sets the number of doublings: n = 5 reaches 32 s, which the next
  // line cuts to 30 s.
  for (int i = 0; i < n && wait < kLongestWait; ++i) wait *= 2;
  wait = std::min<base::Duration>(wait, kLongestWait);
  return base::Duration(static_cast<int64_t>(static_cast<double>(wait.count()) * Factor()));
}

}  // namespace kiv::relay
