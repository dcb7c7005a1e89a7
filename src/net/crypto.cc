/*
 * Byte encodings and hashing helpers over OpenSSL: SHA-256 and its hex fingerprint, strict hex and
 * padded base64 in both directions, random bytes, and an equality test whose timing does not
 * depend on where the contents differ. Both decoders map each character through a value function
 * that returns -1 outside the alphabet.
 */
#include "net/crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdlib>

namespace kiv::net {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest out;
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // High nibble first, so the byte 0xa5 becomes "a5".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

base::Result<Bytes> HexDecode(std::string_view text) {
  // An odd length cannot pair into bytes, so it fails before any decoding.
  if (text.size() % 2 != 0) return base::Error("net: invalid hexadecimal");
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return base::Error("net: invalid hexadecimal");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string Fingerprint(std::span<const uint8_t> data) { return HexEncode(Sha256(data)); }

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Four characters for every started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // Zero, one or two bytes are left; one gives two characters and "==", two give three characters
  // and "=".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16 | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

base::Result<Bytes> Base64Decode(std::string_view text) {
  const base::Error bad("net: invalid base64");
  if (text.size() % 4 != 0) return bad;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is looked for only in the final group, so a '=' anywhere else fails through
    // Base64Value; "xy==" gives pad 2, "xyz=" pad 1.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      // Padded positions count as zero bits, so the group still fills 24 bits.
      int d = j >= 4 - pad ? 0 : Base64Value(text[i + j]);
      if (d < 0) return bad;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // Bits that the padding drops must be zero, so each byte string has exactly one accepted
    // encoding.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return bad;
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

Bytes RandomBytes(size_t n) {
  Bytes out(n);
  // A failing random source ends the process instead of handing back the zero-filled vector; n of
  // 0 skips the call.
  if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
  return out;
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Differing lengths return at once; only the content comparison runs in time independent of
  // where bytes differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kiv::net
