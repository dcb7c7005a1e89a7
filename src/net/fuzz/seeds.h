#ifndef KIV_NET_FUZZ_SEEDS_H_
#define KIV_NET_FUZZ_SEEDS_H_

// Seeds of the fuzz targets whose inputs hold certificates: a target run
// with KIV_FUZZ_SEEDS set writes the inputs its tests use, made with the
// tests' certificate factory, into that folder and exits, so the seeds stay
// valid whenever they are made.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <span>
#include <string>

#include "net/test_certs.h"
#include "net/x509.h"

namespace kiv::net::fuzz {

using Seeds = std::map<std::string, std::string>;

// Runs make and writes its seeds when KIV_FUZZ_SEEDS names a folder, then
// ends the process.
template <class Make>
void WriteSeedsWhenAsked(Make make) {
  const char* dir = std::getenv("KIV_FUZZ_SEEDS");
  if (dir == nullptr) return;
  for (const auto& [name, bytes] : make()) std::ofstream(std::string(dir) + "/" + name, std::ios::binary) << bytes;
  std::exit(0);
}

inline std::string Text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// DER pieces behind each other, each after its length in two bytes, as the
// certificate targets split their input.
inline std::string Pieces(std::initializer_list<std::string> pieces) {
  std::string out;
  for (const std::string& piece : pieces) {
    out.push_back(static_cast<char>(piece.size() >> 8));
    out.push_back(static_cast<char>(piece.size()));
    out += piece;
  }
  return out;
}

// The next piece of input, or false when none is left.
inline bool NextPiece(std::span<const uint8_t>& input, std::span<const uint8_t>& piece) {
  if (input.size() < 2) return false;
  const size_t n = std::min<size_t>((size_t{input[0]} << 8) | input[1], input.size() - 2);
  piece = input.subspan(2, n);
  input = input.subspan(2 + n);
  return true;
}

inline CertOptions Leaf(const std::string& name, std::string_view usage, std::vector<std::string> emails = {}) {
  CertOptions options;
  options.commonName = name;
  options.extKeyUsage = {std::string(usage)};
  options.emails = std::move(emails);
  return options;
}

}  // namespace kiv::net::fuzz

#endif  // KIV_NET_FUZZ_SEEDS_H_
