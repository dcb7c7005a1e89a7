#ifndef KIV_PROTO_TEST_BYTES_H_
#define KIV_PROTO_TEST_BYTES_H_

// Helpers for the proto tests: bytes from hexadecimal and 'literal' text.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "proto/bytes.h"

namespace kiv::proto::testing {

// Parses hexadecimal pairs, with white space anywhere between pairs and
// 'text' copied byte for byte.
inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) throw std::invalid_argument("unterminated text");
      out.insert(out.end(), s.begin() + i + 1, s.begin() + end);
      i = end + 1;
    } else {
      out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

inline Bytes B(std::string_view text) { return Bytes::Copy(text); }
inline Bytes HexBytes(std::string_view s) { return Bytes::From(Hex(s)); }

}  // namespace kiv::proto::testing

#endif  // KIV_PROTO_TEST_BYTES_H_
