/*
 * Turns a Service into its DNS-SD TXT record. txtPairs lists the items in a fixed order, with the
 * description cut by descriptionChunks into desc items. txtRecord encodes each item behind one
 * length byte and rejects items or records over the DNS-SD limits.
 */
#include "discovery/service.h"

#include <cstddef>

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/utf8.h"
#include "buildinfo/buildinfo.h"

namespace kiv::discovery {

namespace {

// A piece ends at 200 to 203 bytes, so an item such as "desc0=" plus a piece is at most 209 bytes,
// below kMaxItem.
constexpr std::size_t kChunkBytes = 200;
constexpr std::size_t kMaxItem = 255;
constexpr std::size_t kMaxRecord = 65535;

}  // namespace

std::vector<TxtPair> txtPairs(const Service& s) {
  std::vector<TxtPair> pairs = {
      {"host", s.HostName},
      {"user", s.UserName},
      {"version", s.Version},
      {"port", std::to_string(s.Port)},
      {"protocol", std::to_string(buildinfo::kProtocol)},
      {"kiv-id", s.KivID},
  };
  if (!s.HomeGroup.empty()) {
    pairs.push_back({"home-group", s.HomeGroup});
  }
  std::vector<std::string> chunks = descriptionChunks(s.Description);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    pairs.push_back({fmt::format("desc{}", i), chunks[i]});
  }
  for (std::size_t i = 0; i < s.Addrs.size(); ++i) {
    pairs.push_back({fmt::format("addr{}", i), s.Addrs[i]});
  }
  return pairs;
}

base::Result<std::string> txtRecord(const std::vector<TxtPair>& pairs) {
  std::string record;
  for (const TxtPair& pair : pairs) {
    std::size_t length = pair.Key.size() + 1 + pair.Value.size();
    if (length > kMaxItem) {
      return base::Error(
          fmt::format("TXT item {} is longer than 255 bytes", base::gofmt::Quote(pair.Key)));
    }
    // The 1 is the length byte that each item adds in front of itself.
    if (record.size() + 1 + length > kMaxRecord) {
      return base::Error("TXT record is longer than 65535 bytes");
    }
    record.push_back(static_cast<char>(length));
    record.append(pair.Key).append("=").append(pair.Value);
  }
  return record;
}

std::vector<std::string> descriptionChunks(std::string_view text) {
  std::vector<std::string> chunks;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // The size is checked before each character is taken, so a character that crosses 200 stays
    // whole: 199 ASCII bytes followed by a four-byte character close a piece at 203.
    if (at - start >= kChunkBytes) {
      chunks.emplace_back(text.substr(start, at - start));
      start = at;
    }
    at += base::utf8::DecodeRune(text.substr(at)).size;
  }
  chunks.emplace_back(text.substr(start));
  return chunks;
}

}  // namespace kiv::discovery
