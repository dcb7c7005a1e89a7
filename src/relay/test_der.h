/*
 * Builds DER encodings for tests: Tlv frames content under a tag with a definite length, Int, Str
 * and Seq build INTEGER, string and SEQUENCE values on it, and Cat joins encodings side by side.
 */
#ifndef KIV_RELAY_TEST_DER_H_
#define KIV_RELAY_TEST_DER_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "net/crypto.h"
#include "relay/der.h"

// A small DER writer for tests that build grant extensions, well formed or
// deliberately not.
namespace kiv::relay::testder {

using net::Bytes;

inline Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  // Short form below 128 bytes; otherwise 0x80 plus the count of big-endian length bytes, so 300
  // bytes of content gives 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<uint8_t>(n & 0xFF));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// A minimal two's-complement INTEGER.
inline Bytes Int(int64_t v) {
  Bytes c;
  for (int i = 7; i >= 0; --i) c.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  // Drops a leading byte that only repeats the sign of the next one, so -1 ends as FF and 128
  // keeps 00 80.
  while (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) {
    c.erase(c.begin());
  }
  return Tlv(kTagInteger, c);
}

inline Bytes Str(std::string_view s, uint8_t tag = kTagUTF8String) { return Tlv(tag, Bytes(s.begin(), s.end())); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(kTagSequence, Cat(parts)); }

}  // namespace kiv::relay::testder

#endif  // KIV_RELAY_TEST_DER_H_
