#ifndef KIV_NET_X509_H_
#define KIV_NET_X509_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "net/crypto.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace kiv::net {

// Wall-clock time, the only clock certificates know.
using WallTime = std::chrono::system_clock::time_point;

// Object identifiers of the extended key usages the system uses.
inline constexpr std::string_view kOidServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr std::string_view kOidClientAuth = "1.3.6.1.5.5.7.3.2";

// Whether oid is an extended key usage the platform knows (the usages of
// RFC 5280 and the common vendor ones); others count as unknown.
bool IsKnownExtKeyUsage(std::string_view oid);

// Key usage bits, numbered as in Go's crypto/x509.
enum KeyUsage : uint32_t {
  kKeyUsageDigitalSignature = 1 << 0,
  kKeyUsageContentCommitment = 1 << 1,
  kKeyUsageKeyEncipherment = 1 << 2,
  kKeyUsageDataEncipherment = 1 << 3,
  kKeyUsageKeyAgreement = 1 << 4,
  kKeyUsageCertSign = 1 << 5,
  kKeyUsageCRLSign = 1 << 6,
  kKeyUsageEncipherOnly = 1 << 7,
  kKeyUsageDecipherOnly = 1 << 8,
};

// A public key. Copies share one immutable OpenSSL key.
class PublicKey {
 public:
  PublicKey() = default;
  static base::Result<PublicKey> FromSpkiDer(std::span<const uint8_t> der);

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }

  // The DER SubjectPublicKeyInfo.
  Bytes SpkiDer() const;

  // "P-256", "P-384", "P-521" for elliptic-curve keys, else "".
  std::string CurveName() const;

  // Whether sig (DER ECDSA) signs the SHA-256 digest as given, unhashed.
  bool VerifyDigest(std::span<const uint8_t> digest, std::span<const uint8_t> sig) const;

  // Same key material.
  bool operator==(const PublicKey& other) const;

 private:
  friend class PrivateKey;
  friend class Certificate;
  explicit PublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// An elliptic-curve private key. Copies share one immutable OpenSSL key, which
// may sign from several threads at once.
class PrivateKey {
 public:
  PrivateKey() = default;

  // Fresh keys from the cryptographic random source.
  static base::Result<PrivateKey> GenerateP256();
  static base::Result<PrivateKey> GenerateP384();

  // An unencrypted PKCS#8 key.
  static base::Result<PrivateKey> FromPkcs8Der(std::span<const uint8_t> der);

  explicit operator bool() const { return key_ != nullptr; }
  EVP_PKEY* get() const { return key_.get(); }

  PublicKey Public() const;

  // Unencrypted PKCS#8 DER, and the same as a PEM "PRIVATE KEY" block.
  Bytes Pkcs8Der() const;
  std::string Pkcs8Pem() const;

  // ECDSA signature (DER) of a SHA-256 digest that the caller has already
  // computed; the digest is signed as it stands, never hashed again.
  base::Result<Bytes> SignDigest(std::span<const uint8_t> digest) const;

 private:
  explicit PrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// An extension as a certificate carries it: OID in dotted form, critical
// flag and the raw DER of its value.
struct Extension {
  std::string oid;
  bool critical = false;
  Bytes value;
};

// A parsed X.509 certificate. Copies share one immutable OpenSSL object.
class Certificate {
 public:
  Certificate() = default;
  static base::Result<Certificate> FromDer(std::span<const uint8_t> der);

  // Takes one reference of x (the caller keeps its own).
  static Certificate FromX509(X509* x);

  explicit operator bool() const { return cert_ != nullptr; }
  X509* get() const { return cert_.get(); }

  Bytes Der() const;
  std::string Pem() const;

  // The DER SubjectPublicKeyInfo, and its fingerprint (lower-case hex
  // SHA-256, 64 characters).
  Bytes SpkiDer() const;
  std::string PublicKeyFingerprint() const { return Fingerprint(SpkiDer()); }
  PublicKey Key() const;

  std::string SubjectCommonName() const;
  Bytes SubjectDer() const;
  Bytes IssuerDer() const;
  // Big-endian magnitude of the serial number.
  Bytes Serial() const;
  WallTime NotBefore() const;
  WallTime NotAfter() const;

  // Basic constraints: present and well formed, and whether they say CA.
  bool BasicConstraintsValid() const;
  bool IsCA() const;

  // The key usage bits; HasKeyUsage tells an absent extension from an empty one.
  bool HasKeyUsage() const;
  uint32_t KeyUsageBits() const;

  // Extended key usages, dotted OIDs in certificate order.
  std::vector<std::string> ExtKeyUsages() const;

  // Subject alternative names of these kinds, in certificate order.
  std::vector<std::string> EmailAddresses() const;
  std::vector<std::string> DnsNames() const;

  std::vector<Extension> Extensions() const;
  // The first extension with this dotted OID.
  std::optional<Extension> FindExtension(std::string_view oid) const;

  // Whether the certificate's signature verifies with key.
  bool CheckSignature(const PublicKey& key) const;
  bool CheckSignatureFrom(const Certificate& issuer) const { return CheckSignature(issuer.Key()); }

  bool operator==(const Certificate& other) const;

 private:
  explicit Certificate(std::shared_ptr<X509> cert) : cert_(std::move(cert)) {}
  std::shared_ptr<X509> cert_;
};

// What CreateCertificate puts into a certificate.
struct CertificateTemplate {
  // Big-endian magnitude; empty: a random number below 2^128.
  Bytes serial;
  std::string commonName;
  WallTime notBefore;
  WallTime notAfter;
  // KeyUsage bits; 0 leaves the extension out. Marked critical.
  uint32_t keyUsage = 0;
  // Dotted OIDs; empty leaves the extension out.
  std::vector<std::string> extKeyUsage;
  // Basic constraints (critical) are written when valid.
  bool basicConstraintsValid = false;
  bool isCA = false;
  // Path length limit for a CA; negative leaves it out.
  int maxPathLen = -1;
  std::vector<std::string> dnsNames;
  std::vector<std::string> emailAddresses;
  // Written as given, after the standard extensions.
  std::vector<Extension> extraExtensions;
};

// Builds and signs a certificate for subjectKey. With issuer absent the
// certificate is self-signed (issuer name = subject name); signer is the
// issuer's key. P-256 signers sign with SHA-256, P-384 with SHA-384.
base::Result<Certificate> CreateCertificate(const CertificateTemplate& tmpl, const PublicKey& subjectKey,
                                            const Certificate* issuer, const PrivateKey& signer);

// A random serial number below 2^128, as CreateCertificate picks it.
Bytes RandomSerial();

// A TLS identity: the chain (leaf first) and the leaf's private key.
struct TlsCertificate {
  std::vector<Certificate> chain;
  PrivateKey key;

  const Certificate& Leaf() const { return chain.front(); }
};

// One PEM block.
struct PemBlock {
  std::string type;
  Bytes der;
};

// Every PEM block of text, in order; text between blocks is skipped.
base::Result<std::vector<PemBlock>> DecodePem(std::string_view text);

// One PEM block with the given type ("CERTIFICATE", "PRIVATE KEY").
std::string EncodePem(std::string_view type, std::span<const uint8_t> der);

// Parses a certificate-and-key PEM text: every "CERTIFICATE" block in order
// makes the chain, and the first private-key block the key, which must match
// the first certificate. Errors name what is missing or wrong.
base::Result<TlsCertificate> X509KeyPair(std::string_view pem);

// A set of anchor certificates.
class CertPool {
 public:
  void Add(const Certificate& cert) { certs_.push_back(cert); }
  const std::vector<Certificate>& Certs() const { return certs_; }
  bool Empty() const { return certs_.empty(); }

 private:
  std::vector<Certificate> certs_;
};

// Purposes chains are verified for.
enum class Purpose { kAny, kServerAuth, kClientAuth };

// How Verify judges a chain.
struct VerifyOptions {
  // Every certificate here counts as trusted, whether self-signed or not.
  CertPool roots;
  // Untrusted certificates that may fill the path.
  std::vector<Certificate> intermediates;
  WallTime time;
  Purpose purpose = Purpose::kAny;
  // One unknown critical extension (dotted OID) that does not fail the
  // chain; empty allows none.
  std::string allowedCriticalExtension;
};

// The verification failure's OpenSSL code, as a typed detail of Verify's error.
struct VerifyFailure {
  int code;
};

// Verifies leaf under options: a path to any root, valid at the time given,
// for the purpose. Returns the chain, leaf first and the anchor last; errors
// read "x509: <reason>" and carry a VerifyFailure.
base::Result<std::vector<Certificate>> Verify(const Certificate& leaf, const VerifyOptions& options);

}  // namespace kiv::net

#endif  // KIV_NET_X509_H_
