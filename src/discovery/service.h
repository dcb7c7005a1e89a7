#ifndef KIV_DISCOVERY_SERVICE_H_
#define KIV_DISCOVERY_SERVICE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv::discovery {

// The service the agent advertises, filled by the serving loop. Register
// replaces Addrs with the Mac's usable addresses.
struct Service {
  std::string Instance;
  std::string HostName;
  std::string UserName;
  std::string Version;
  std::string KivID;
  std::string Description;
  std::string HomeGroup;
  std::vector<std::string> Addrs;
  uint16_t Port = 0;
};

// One key and value of the TXT record.
struct TxtPair {
  std::string Key;
  std::string Value;
  bool operator==(const TxtPair&) const = default;
};

// The TXT pairs of s in record order: host, user, version, port, protocol,
// kiv-id, home-group (only when set), desc0.. and addr0...
std::vector<TxtPair> txtPairs(const Service& s);

// The DNS-SD TXT record of pairs: each item "key=value" (values as they are)
// behind one length byte. Fails when an item is longer than 255 bytes or the
// record longer than 65535 bytes.
base::Result<std::string> txtRecord(const std::vector<TxtPair>& pairs);

// text cut into pieces that TXT items can carry: a piece is closed at the
// first character boundary at which it holds 200 bytes or more, so every
// piece but the last is 200 to 203 bytes and ends on a character boundary.
// The empty text gives one empty piece.
std::vector<std::string> descriptionChunks(std::string_view text);

}  // namespace kiv::discovery

#endif  // KIV_DISCOVERY_SERVICE_H_
