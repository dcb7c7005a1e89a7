#ifndef KIV_NET_CRYPTO_H_
#define KIV_NET_CRYPTO_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv::net {

using Bytes = std::vector<uint8_t>;
using Sha256Digest = std::array<uint8_t, 32>;

// Views a text as bytes, for hashing and writing texts.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The SHA-256 of data.
Sha256Digest Sha256(std::span<const uint8_t> data);

// Lower-case hexadecimal of data.
std::string HexEncode(std::span<const uint8_t> data);

// Decodes hexadecimal of either case; an odd length or another character
// fails with "net: invalid hexadecimal".
base::Result<Bytes> HexDecode(std::string_view text);

// Fingerprint: the lower-case hexadecimal SHA-256 of data (64 characters).
std::string Fingerprint(std::span<const uint8_t> data);

// Standard base64 with padding.
std::string Base64Encode(std::span<const uint8_t> data);

// Decodes standard base64 with padding, strictly: no white space, no missing
// padding, no stray bits; anything else fails with "net: invalid base64".
base::Result<Bytes> Base64Decode(std::string_view text);

// n bytes from the system's cryptographic random source.
Bytes RandomBytes(size_t n);

// Equality that takes the same time wherever the inputs differ.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace kiv::net

#endif  // KIV_NET_CRYPTO_H_
