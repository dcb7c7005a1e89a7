#ifndef KIV_KIVSYNC_HASH_H_
#define KIV_KIVSYNC_HASH_H_

#include <array>
#include <cstdint>
#include <span>

namespace kiv::kivsync {

// SHA-256 over data given in pieces. One thread.
class Hasher {
 public:
  Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();

  void Update(std::span<const uint8_t> data);
  // The digest of everything given so far; the hasher starts afresh.
  std::array<uint8_t, 32> Final();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace kiv::kivsync

#endif  // KIV_KIVSYNC_HASH_H_
