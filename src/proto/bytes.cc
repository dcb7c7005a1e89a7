/*
 * Builds Bytes values. From moves a vector into a shared owner and views all of it. Copy
 * duplicates its input first. Equality compares contents, not owners or addresses.
 */
#include "proto/bytes.h"

#include <algorithm>

namespace kiv::proto {

Bytes Bytes::From(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  const uint8_t* data = owner->data();
  const size_t size = owner->size();
  return Bytes(std::move(owner), data, size);
}

Bytes Bytes::Copy(std::span<const uint8_t> bytes) {
  return From(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

Bytes Bytes::Copy(std::string_view bytes) {
  return From(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bool Bytes::operator==(const Bytes& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

}  // namespace kiv::proto
