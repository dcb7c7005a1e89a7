/*
 * Wraps one OpenSSL EVP context set to SHA-256: the constructor creates and initialises it, Update
 * feeds pieces, and Final writes the 32-byte digest and re-initialises the same context, so the
 * hasher is reused without reallocating.
 */
#include "kivsync/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace kiv::kivsync {
namespace {

EVP_MD_CTX* Ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void Start(void* p) {
  // Fails only without memory, which the process does not survive anyway.
  if (EVP_DigestInit_ex(Ctx(p), EVP_sha256(), nullptr) != 1) std::abort();
}

}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) std::abort();
  Start(ctx_);
}

Hasher::~Hasher() { EVP_MD_CTX_free(Ctx(ctx_)); }

void Hasher::Update(std::span<const uint8_t> data) {
  // Empty spans are skipped and never passed to OpenSSL.
  if (!data.empty()) EVP_DigestUpdate(Ctx(ctx_), data.data(), data.size());
}

std::array<uint8_t, 32> Hasher::Final() {
  std::array<uint8_t, 32> sum{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(Ctx(ctx_), sum.data(), &size);
  Start(ctx_);
  return sum;
}

}  // namespace kiv::kivsync
