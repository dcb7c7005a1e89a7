/*
 * Wraps OpenSSL to parse, inspect, create, sign and verify X.509 certificates and their EC keys,
 * and to convert them to and from PEM. PublicKey, PrivateKey and Certificate each hold a
 * shared_ptr to an OpenSSL object, so copies share one underlying key or certificate. Keys often
 * move between forms as DER, through SubjectPublicKeyInfo or PKCS#8 encodings. CreateCertificate
 * fills a new certificate from a template, signs it and re-parses the result. Verify builds a
 * trust store from the options and accepts one named unknown critical extension through a
 * callback. After OpenSSL calls that can fail, the error queue is cleared so stale errors cannot
 * reach later messages.
 */
#include "net/x509.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

namespace kiv::net {

namespace {

// Turns an OpenSSL free function into a stateless deleter type, so each unique_ptr alias below
// frees its object correctly without carrying a function pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using AsnIntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>>;
using BcPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// Plain wrapper functions give Deleter a function of the exact required type to take as its
// template argument.
void FreeGeneralNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeGeneralNames>>;
void FreeEku(EXTENDED_KEY_USAGE* eku) { EXTENDED_KEY_USAGE_free(eku); }
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, FreeEku>>;
// pop_free releases every element and then the stack, so anything pushed onto an X509StackPtr must
// bring its own reference.
void FreeX509Stack(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeX509Stack>>;

// Takes over the caller's reference. Every copy of the returned shared_ptr refers to the same
// EVP_PKEY, which is freed when the last copy goes away.
std::shared_ptr<EVP_PKEY> SharePkey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// Runs an i2d_* encoder into a byte vector.
template <class T, class F>
Bytes ToDer(T* object, F encode) {
  // This is a two-pass i2d call. The first pass, with a null output, only returns the length. The
  // second pass writes into the buffer and advances p. For example, a P-256 SubjectPublicKeyInfo
  // gives 91 on the first pass. A failure or a zero length gives an empty vector.
  int len = encode(object, nullptr);
  if (len <= 0) return {};
  Bytes out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  encode(object, &p);
  return out;
}

// Serves as the common PKCS#8 DER form for private keys. Generate and X509KeyPair both pass keys
// through it and then FromPkcs8Der. Any conversion failure gives empty bytes.
Bytes Pkcs8Of(EVP_PKEY* key) {
  Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
  if (!info) return {};
  return ToDer(info.get(), [](PKCS8_PRIV_KEY_INFO* i, unsigned char** p) { return i2d_PKCS8_PRIV_KEY_INFO(i, p); });
}

// With no_name set to 1, the result is always the dotted numeric form, such as
// "1.3.6.1.5.5.7.3.1", never a short name. OBJ_obj2txt returns the full length even when that is
// longer than the buffer, so the copy is clamped to the 127 characters actually written.
std::string ObjectText(const ASN1_OBJECT* obj) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1)) : "";
}

// Copies the raw bytes at the length ASN.1 records, with no charset conversion, so embedded NUL
// bytes are kept.
std::string AsnText(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// A null time or one that cannot be parsed gives a default WallTime. timegm reads the broken-down
// time as UTC, which matches how ASN.1 times are stored.
WallTime FromAsnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return WallTime{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Uses floor rather than truncation, so a time half a second before the epoch becomes -1 instead
// of 0.
time_t ToTimeT(WallTime t) {
  return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Collects the subjectAltName entries of one GEN_* type in their stored order and skips entries of
// other types. Reading d.ia5 matches the DNS and email types this file asks for. A certificate
// without the extension gives an empty list.
std::vector<std::string> SanOfType(X509* x, int type) {
  std::vector<std::string> out;
  NamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == type) out.push_back(AsnText(gn->d.ia5));
  }
  return out;
}

// Takes the oldest queued error code and then clears the queue. The message is "x509: " plus the
// context text, followed by ": reason" only when OpenSSL has a reason string for the code.
base::Error OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = "x509: " + std::string(what);
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason) text += std::string(": ") + reason;
  }
  return base::Error(text);
}

base::Result<PrivateKey> Generate(const char* curve);

}  // namespace

// Compares exact dotted-OID text against the 14 listed entries. Nothing is normalized, so a
// different spelling of the same OID does not match.
bool IsKnownExtKeyUsage(std::string_view oid) {
  static constexpr std::array<std::string_view, 14> kKnown = {
      "2.5.29.37.0",            "1.3.6.1.5.5.7.3.1",      "1.3.6.1.5.5.7.3.2",
      "1.3.6.1.5.5.7.3.3",      "1.3.6.1.5.5.7.3.4",      "1.3.6.1.5.5.7.3.5",
      "1.3.6.1.5.5.7.3.6",      "1.3.6.1.5.5.7.3.7",      "1.3.6.1.5.5.7.3.8",
      "1.3.6.1.5.5.7.3.9",      "1.3.6.1.4.1.311.10.3.3", "2.16.840.1.113730.4.1",
      "1.3.6.1.4.1.311.2.1.22", "1.3.6.1.4.1.311.61.1.1"};
  return std::find(kKnown.begin(), kKnown.end(), oid) != kKnown.end();
}

// PublicKey ------------------------------------------------------------------

base::Result<PublicKey> PublicKey::FromSpkiDer(std::span<const uint8_t> der) {
  // d2i_PUBKEY accepts any key algorithm OpenSSL can decode. The resulting key is owned by the
  // returned PublicKey.
  const unsigned char* p = der.data();
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (k == nullptr) return OpenSslError("invalid public key");
  return PublicKey(SharePkey(k));
}

// An empty key gives empty bytes. Otherwise the result is the key's SubjectPublicKeyInfo DER.
Bytes PublicKey::SpkiDer() const {
  if (!key_) return {};
  return ToDer(key_.get(), [](EVP_PKEY* k, unsigned char** p) { return i2d_PUBKEY(k, p); });
}

// Maps both the OpenSSL and the NIST spelling to the NIST name; for example, "prime256v1" becomes
// "P-256". The result is "" for an empty key, a non-EC key or any other curve. CreateCertificate
// relies on "P-384" to choose SHA-384.
std::string PublicKey::CurveName() const {
  char name[64] = {};
  size_t len = 0;
  if (!key_ || EVP_PKEY_get_base_id(key_.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(key_.get(), name, sizeof name, &len) != 1) {
    return "";
  }
  std::string_view n(name, len);
  if (n == "prime256v1" || n == "P-256") return "P-256";
  if (n == "secp384r1" || n == "P-384") return "P-384";
  if (n == "secp521r1" || n == "P-521") return "P-521";
  return "";
}

// Checks a signature over a digest the caller has already computed, and does no hashing itself.
// Setting SHA-256 tells OpenSSL which hash produced the digest. Every failure, including a
// malformed signature, gives false rather than an error, and the queue is cleared either way.
bool PublicKey::VerifyDigest(std::span<const uint8_t> digest, std::span<const uint8_t> sig) const {
  if (!key_) return false;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Two empty keys are equal, and an empty key never equals a loaded one. Otherwise EVP_PKEY_eq
// compares the key material, so separately parsed copies of the same key are equal.
bool PublicKey::operator==(const PublicKey& other) const {
  if (!key_ || !other.key_) return key_ == other.key_;
  return EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

// PrivateKey -----------------------------------------------------------------

namespace {

// Generates the key and then round-trips it through PKCS#8 DER, so generated keys are built the
// same way as parsed ones. The returned PrivateKey owns its own parsed object, which is why k is
// freed here whether the round trip succeeds or not.
base::Result<PrivateKey> Generate(const char* curve) {
  EVP_PKEY* k = EVP_EC_gen(curve);
  if (k == nullptr) return OpenSslError("key generation failed");
  base::Result<PrivateKey> out = PrivateKey::FromPkcs8Der(Pkcs8Of(k));
  EVP_PKEY_free(k);
  return out;
}

}  // namespace

base::Result<PrivateKey> PrivateKey::GenerateP256() { return Generate("P-256"); }

base::Result<PrivateKey> PrivateKey::GenerateP384() { return Generate("P-384"); }

// Both failure points give the same message. Pkcs8Ptr frees the intermediate structure, and the
// returned key takes over the EVP_PKEY.
base::Result<PrivateKey> PrivateKey::FromPkcs8Der(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (!info) return OpenSslError("invalid PKCS#8 private key");
  EVP_PKEY* k = EVP_PKCS82PKEY(info.get());
  if (k == nullptr) return OpenSslError("invalid PKCS#8 private key");
  return PrivateKey(SharePkey(k));
}

// Encodes the public half as SubjectPublicKeyInfo and parses it back. The PublicKey therefore
// holds a separate object that contains no private material. Any failure gives an empty PublicKey.
PublicKey PrivateKey::Public() const {
  if (!key_) return {};
  Bytes spki = ToDer(key_.get(), [](EVP_PKEY* k, unsigned char** p) { return i2d_PUBKEY(k, p); });
  base::Result<PublicKey> pub = PublicKey::FromSpkiDer(spki);
  return pub.ok() ? *pub : PublicKey();
}

Bytes PrivateKey::Pkcs8Der() const {
  if (!key_) return {};
  return Pkcs8Of(key_.get());
}

// An empty key yields only the BEGIN and END lines, because Pkcs8Der returns no bytes.
std::string PrivateKey::Pkcs8Pem() const { return EncodePem("PRIVATE KEY", Pkcs8Der()); }

// Accepts only 32-byte digests. The first EVP_PKEY_sign call, with a null buffer, reports the
// maximum signature size. The second call writes the signature and sets len to the real size. The
// vector is then shrunk because DER-encoded ECDSA signatures vary in length; a P-256 signature is
// at most 72 bytes and is often 70 or 71.
base::Result<Bytes> PrivateKey::SignDigest(std::span<const uint8_t> digest) const {
  if (!key_) return base::Error("x509: no private key");
  if (digest.size() != 32) return base::Error("x509: a SHA-256 digest has 32 bytes");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.get(), nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return OpenSslError("signing failed");
  }
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) {
    return OpenSslError("signing failed");
  }
  sig.resize(len);
  return sig;
}

// Certificate ----------------------------------------------------------------

base::Result<Certificate> Certificate::FromDer(std::span<const uint8_t> der) {
  // d2i leaves p just past the parsed certificate. If p has not reached the end of the input, the
  // extra bytes are rejected, and x is freed before returning.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return OpenSslError("malformed certificate");
  if (p != der.data() + der.size()) {
    X509_free(x);
    return base::Error("x509: trailing data after certificate");
  }
  return Certificate(std::shared_ptr<X509>(x, X509_free));
}

// Borrows a certificate the caller still owns. It adds one reference, and the shared_ptr releases
// only that added reference.
Certificate Certificate::FromX509(X509* x) {
  X509_up_ref(x);
  return Certificate(std::shared_ptr<X509>(x, X509_free));
}

Bytes Certificate::Der() const {
  if (!cert_) return {};
  return ToDer(cert_.get(), [](X509* x, unsigned char** p) { return i2d_X509(x, p); });
}

std::string Certificate::Pem() const { return EncodePem("CERTIFICATE", Der()); }

// Encodes the certificate's embedded SubjectPublicKeyInfo directly, without first building an
// EVP_PKEY.
Bytes Certificate::SpkiDer() const {
  if (!cert_) return {};
  return ToDer(X509_get_X509_PUBKEY(cert_.get()),
               [](X509_PUBKEY* k, unsigned char** p) { return i2d_X509_PUBKEY(k, p); });
}

// X509_get_pubkey returns a new reference, which SharePkey takes over. A key OpenSSL cannot decode
// gives an empty PublicKey.
PublicKey Certificate::Key() const {
  if (!cert_) return {};
  EVP_PKEY* k = X509_get_pubkey(cert_.get());
  return k ? PublicKey(SharePkey(k)) : PublicKey();
}

// Searching from -1 finds the first commonName entry only. Whatever ASN.1 string type it uses is
// converted to UTF-8 in a buffer OpenSSL allocates, which is freed once it has been copied.
std::string Certificate::SubjectCommonName() const {
  X509_NAME* name = X509_get_subject_name(cert_.get());
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

Bytes Certificate::SubjectDer() const {
  return ToDer(X509_get_subject_name(cert_.get()),
               [](X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); });
}

Bytes Certificate::IssuerDer() const {
  return ToDer(X509_get_issuer_name(cert_.get()),
               [](X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); });
}

// Returns the big-endian magnitude with no leading zero bytes and no sign byte. For example, a
// serial of 0x00A1 gives {0xA1}, and a serial of zero gives an empty vector.
Bytes Certificate::Serial() const {
  BnPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr));
  if (!bn) return {};
  Bytes out(static_cast<size_t>(BN_num_bytes(bn.get())));
  BN_bn2bin(bn.get(), out.data());
  return out;
}

WallTime Certificate::NotBefore() const { return FromAsnTime(X509_get0_notBefore(cert_.get())); }

WallTime Certificate::NotAfter() const { return FromAsnTime(X509_get0_notAfter(cert_.get())); }

// OpenSSL computes the EXFLAG bits from the parsed extensions. The constraints count as valid only
// when the extension is present and the certificate was not flagged invalid.
bool Certificate::BasicConstraintsValid() const {
  uint32_t flags = X509_get_extension_flags(cert_.get());
  return (flags & EXFLAG_BCONS) && !(flags & EXFLAG_INVALID);
}

bool Certificate::IsCA() const { return BasicConstraintsValid() && (X509_get_extension_flags(cert_.get()) & EXFLAG_CA); }

bool Certificate::HasKeyUsage() const { return X509_get_extension_flags(cert_.get()) & EXFLAG_KUSAGE; }

// Translates OpenSSL's KU_ bits into this library's kKeyUsage constants, one table entry at a
// time. The HasKeyUsage check makes a certificate without the extension report 0.
uint32_t Certificate::KeyUsageBits() const {
  if (!HasKeyUsage()) return 0;
  uint32_t ku = X509_get_key_usage(cert_.get());
  static constexpr std::array<std::pair<uint32_t, uint32_t>, 9> kMap = {{
      {KU_DIGITAL_SIGNATURE, kKeyUsageDigitalSignature},
      {KU_NON_REPUDIATION, kKeyUsageContentCommitment},
      {KU_KEY_ENCIPHERMENT, kKeyUsageKeyEncipherment},
      {KU_DATA_ENCIPHERMENT, kKeyUsageDataEncipherment},
      {KU_KEY_AGREEMENT, kKeyUsageKeyAgreement},
      {KU_KEY_CERT_SIGN, kKeyUsageCertSign},
      {KU_CRL_SIGN, kKeyUsageCRLSign},
      {KU_ENCIPHER_ONLY, kKeyUsageEncipherOnly},
      {KU_DECIPHER_ONLY, kKeyUsageDecipherOnly},
  }};
  uint32_t out = 0;
  for (auto [openssl, ours] : kMap) {
    if (ku & openssl) out |= ours;
  }
  return out;
}

// Returns the OIDs in dotted form, in the order the extension lists them. If the extension is
// absent, the list is empty.
std::vector<std::string> Certificate::ExtKeyUsages() const {
  std::vector<std::string> out;
  EkuPtr eku(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert_.get(), NID_ext_key_usage, nullptr, nullptr)));
  if (!eku) return out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) out.push_back(ObjectText(sk_ASN1_OBJECT_value(eku.get(), i)));
  return out;
}

std::vector<std::string> Certificate::EmailAddresses() const { return SanOfType(cert_.get(), GEN_EMAIL); }

std::vector<std::string> Certificate::DnsNames() const { return SanOfType(cert_.get(), GEN_DNS); }

// Each value is the raw DER held inside the extension's octet string, not decoded. The list
// follows the certificate's extension order.
std::vector<Extension> Certificate::Extensions() const {
  std::vector<Extension> out;
  for (int i = 0; i < X509_get_ext_count(cert_.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert_.get(), i);
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
    const uint8_t* bytes = ASN1_STRING_get0_data(data);
    out.push_back({ObjectText(X509_EXTENSION_get_object(ext)), X509_EXTENSION_get_critical(ext) == 1,
                   Bytes(bytes, bytes + ASN1_STRING_length(data))});
  }
  return out;
}

// Rebuilds the full list on every call and returns the first entry whose dotted OID matches.
// Moving out of e is fine because the vector is a temporary that lives only for the loop.
std::optional<Extension> Certificate::FindExtension(std::string_view oid) const {
  for (Extension& e : Extensions()) {
    if (e.oid == oid) return std::move(e);
  }
  return std::nullopt;
}

// Checks only the signature on the certificate body against key. Validity dates, extensions and
// chaining are not examined.
bool Certificate::CheckSignature(const PublicKey& key) const {
  bool ok = cert_ && key && X509_verify(cert_.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

// X509_cmp compares the certificates' contents, so two separately parsed copies of the same
// certificate compare equal.
bool Certificate::operator==(const Certificate& other) const {
  if (!cert_ || !other.cert_) return cert_ == other.cert_;
  return X509_cmp(cert_.get(), other.cert_.get()) == 0;
}

// Creation -------------------------------------------------------------------

Bytes RandomSerial() {
  // Strips leading zero bytes from 16 random bytes but always keeps at least one. For example,
  // {0,0,5,...} loses two bytes, and 16 zero bytes become {0}.
  Bytes serial = RandomBytes(16);
  size_t zeros = 0;
  while (zeros + 1 < serial.size() && serial[zeros] == 0) ++zeros;
  serial.erase(serial.begin(), serial.begin() + static_cast<long>(zeros));
  return serial;
}

namespace {

// 0xff is the DER encoding of TRUE. pathLenConstraint is written only for a CA with maxPathLen of
// 0 or more, so a negative value leaves the path length unlimited. The extension is marked
// critical.
base::Error AddBasicConstraints(X509* x, const CertificateTemplate& t) {
  BcPtr bc(BASIC_CONSTRAINTS_new());
  bc->ca = t.isCA ? 0xff : 0;
  if (t.isCA && t.maxPathLen >= 0) {
    bc->pathlen = ASN1_INTEGER_new();
    ASN1_INTEGER_set(bc->pathlen, t.maxPathLen);
  }
  if (X509_add1_ext_i2d(x, NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return OpenSslError("basic constraints");
  }
  return {};
}

// Bit i of usage becomes bit i of the KeyUsage BIT STRING, for the first nine positions, so the
// caller's values are read as bit positions. The extension is marked critical.
base::Error AddKeyUsage(X509* x, uint32_t usage) {
  BitStringPtr bits(ASN1_BIT_STRING_new());
  for (int i = 0; i < 9; ++i) {
    if (usage & (1u << i)) ASN1_BIT_STRING_set_bit(bits.get(), i, 1);
  }
  if (X509_add1_ext_i2d(x, NID_key_usage, bits.get(), 1, X509V3_ADD_DEFAULT) != 1) return OpenSslError("key usage");
  return {};
}

// With no_name set to 1, only dotted numeric OIDs are accepted. One bad entry aborts the whole
// certificate. The extension is added as non-critical.
base::Error AddExtKeyUsage(X509* x, const std::vector<std::string>& oids) {
  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  for (const std::string& oid : oids) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
    if (obj == nullptr) return base::Error("x509: invalid extended key usage " + oid);
    sk_ASN1_OBJECT_push(eku.get(), obj);
  }
  if (X509_add1_ext_i2d(x, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return OpenSslError("extended key usage");
  }
  return {};
}

// Each name is stored as an IA5String, with DNS names first and then email addresses.
base::Error AddSubjectAltNames(X509* x, const CertificateTemplate& t) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  auto add = [&](int type, const std::string& value) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, value.data(), static_cast<int>(value.size()));
    GENERAL_NAME_set0_value(gn, type, ia5);
    sk_GENERAL_NAME_push(names.get(), gn);
  };
  for (const std::string& dns : t.dnsNames) add(GEN_DNS, dns);
  for (const std::string& email : t.emailAddresses) add(GEN_EMAIL, email);
  // With an empty subject the names are all there is, so they are critical.
  int critical = t.commonName.empty() ? 1 : 0;
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), critical, X509V3_ADD_DEFAULT) != 1) {
    return OpenSslError("subject alternative names");
  }
  return {};
}

// The subject key identifier is a hash of the subject's public key. For a self-signed certificate,
// the context names the certificate as its own issuer. The authority key identifier is added only
// when the issuer has a subject key identifier, because "keyid:always" fails without one. A
// self-signed certificate therefore gets no authority key identifier.
base::Error AddKeyIdentifiers(X509* x, X509* issuer) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  ExtPtr ski(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_key_identifier, "hash"));
  if (!ski || X509_add_ext(x, ski.get(), -1) != 1) return OpenSslError("subject key identifier");
  if (issuer != nullptr && X509_get0_subject_key_id(issuer) != nullptr) {
    ExtPtr aki(X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always"));
    if (!aki || X509_add_ext(x, aki.get(), -1) != 1) return OpenSslError("authority key identifier");
  }
  return {};
}

// Builds an extension from a dotted OID and the caller's raw DER value, with no decoding. It is
// appended after the built-in extensions.
base::Error AddExtra(X509* x, const Extension& e) {
  ObjectPtr obj(OBJ_txt2obj(e.oid.c_str(), 1));
  if (!obj) return base::Error("x509: invalid extension identifier " + e.oid);
  OctetPtr value(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(value.get(), e.value.data(), static_cast<int>(e.value.size()));
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), e.critical ? 1 : 0, value.get()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return OpenSslError("extension " + e.oid);
  return {};
}

base::Error FillCertificate(X509* x, const CertificateTemplate& t, const PublicKey& subjectKey, X509* issuer) {
  // Version value 2 means an X.509 v3 certificate. Extensions require v3.
  X509_set_version(x, 2);
  // An empty template serial gets a fresh random one. BN_bin2bn reads the bytes as an unsigned
  // big-endian number.
  Bytes serial = t.serial.empty() ? RandomSerial() : t.serial;
  BnPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  AsnIntPtr asnSerial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  X509_set_serialNumber(x, asnSerial.get());
  NamePtr subject(X509_NAME_new());
  // With no common name the subject is an empty name. This is why AddSubjectAltNames makes the
  // alternative names critical in that case.
  if (!t.commonName.empty()) {
    X509_NAME_add_entry_by_NID(subject.get(), NID_commonName, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(t.commonName.data()),
                               static_cast<int>(t.commonName.size()), -1, 0);
  }
  X509_set_subject_name(x, subject.get());
  // The issuer name is copied from the issuer's subject. A self-signed certificate repeats its own
  // subject.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : subject.get());
  ASN1_TIME_set(X509_getm_notBefore(x), ToTimeT(t.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x), ToTimeT(t.notAfter));
  if (X509_set_pubkey(x, subjectKey.get()) != 1) return OpenSslError("public key");
  // Setting isCA alone is enough to write basicConstraints.
  if (t.basicConstraintsValid || t.isCA) KIV_RETURN_IF_ERROR(AddBasicConstraints(x, t));
  if (t.keyUsage != 0) KIV_RETURN_IF_ERROR(AddKeyUsage(x, t.keyUsage));
  if (!t.extKeyUsage.empty()) KIV_RETURN_IF_ERROR(AddExtKeyUsage(x, t.extKeyUsage));
  if (!t.dnsNames.empty() || !t.emailAddresses.empty()) KIV_RETURN_IF_ERROR(AddSubjectAltNames(x, t));
  // Key identifiers come after the template's own extensions, and the extra extensions come last,
  // so the extension order is fixed.
  KIV_RETURN_IF_ERROR(AddKeyIdentifiers(x, issuer));
  for (const Extension& e : t.extraExtensions) KIV_RETURN_IF_ERROR(AddExtra(x, e));
  return {};
}

}  // namespace

// A null issuer makes the certificate self-signed by signer. Otherwise signer must match the
// issuer's public key, which is checked before anything is built.
base::Result<Certificate> CreateCertificate(const CertificateTemplate& tmpl, const PublicKey& subjectKey,
                                            const Certificate* issuer, const PrivateKey& signer) {
  if (!subjectKey || !signer) return base::Error("x509: missing key");
  PublicKey signerPublic = signer.Public();
  if (issuer != nullptr && !(issuer->Key() == signerPublic)) {
    return base::Error("x509: the signing key does not match the issuer's public key");
  }
  X509Ptr x(X509_new());
  KIV_RETURN_IF_ERROR(FillCertificate(x.get(), tmpl, subjectKey, issuer ? issuer->get() : nullptr));
  // Only P-384 signers get SHA-384. Every other key, including P-521, is signed with SHA-256.
  const EVP_MD* md = signerPublic.CurveName() == "P-384" ? EVP_sha384() : EVP_sha256();
  if (X509_sign(x.get(), signer.get(), md) <= 0) return OpenSslError("signing failed");
  // The signed certificate is encoded and parsed back, so the returned value comes through the
  // same path as any parsed certificate.
  return Certificate::FromDer(ToDer(x.get(), [](X509* c, unsigned char** p) { return i2d_X509(c, p); }));
}

// PEM ------------------------------------------------------------------------

base::Result<std::vector<PemBlock>> DecodePem(std::string_view text) {
  // Scans for "-----BEGIN ", takes the type up to the next dashes, and looks for the matching END
  // line. Text outside blocks is ignored. Whitespace is stripped from the body before base64
  // decoding, so header lines inside a block make it invalid. A missing END line is an error. A
  // BEGIN with no closing dashes ends the scan and returns the blocks found so far. Empty input
  // gives an empty list.
  std::vector<PemBlock> out;
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  size_t pos = 0;
  while ((pos = text.find(kBegin, pos)) != std::string_view::npos) {
    size_t typeStart = pos + kBegin.size();
    size_t typeEnd = text.find(kDashes, typeStart);
    if (typeEnd == std::string_view::npos) break;
    std::string type(text.substr(typeStart, typeEnd - typeStart));
    std::string end = "-----END " + type + "-----";
    size_t bodyStart = typeEnd + kDashes.size();
    size_t bodyEnd = text.find(end, bodyStart);
    if (bodyEnd == std::string_view::npos) return base::Error("net: PEM block " + type + " has no end line");
    std::string body;
    for (char c : text.substr(bodyStart, bodyEnd - bodyStart)) {
      if (!std::isspace(static_cast<unsigned char>(c))) body += c;
    }
    base::Result<Bytes> der = Base64Decode(body);
    if (!der.ok()) return base::Error("net: invalid PEM block " + type);
    out.push_back({type, std::move(*der)});
    // Resumes searching just after this block's END line.
    pos = bodyEnd + end.size();
  }
  return out;
}

// Breaks the base64 text into lines of 64 characters. For example, 100 characters become lines of
// 64 and 36. Empty input yields only the BEGIN and END lines.
std::string EncodePem(std::string_view type, std::span<const uint8_t> der) {
  std::string b64 = Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(type) + "-----\n";
}

// Collects every CERTIFICATE block into the chain in file order and takes the first block whose
// type ends in "PRIVATE KEY", such as "EC PRIVATE KEY" or "PRIVATE KEY". Other block types are
// ignored. d2i_AutoPrivateKey detects the key format. The key is then re-encoded to PKCS#8 so it
// is stored like every other PrivateKey. Finally, the leaf's public key must match the private
// key.
base::Result<TlsCertificate> X509KeyPair(std::string_view pem) {
  KIV_ASSIGN_OR_RETURN(std::vector<PemBlock> blocks, DecodePem(pem));
  TlsCertificate out;
  const PemBlock* keyBlock = nullptr;
  for (const PemBlock& b : blocks) {
    if (b.type == "CERTIFICATE") {
      KIV_ASSIGN_OR_RETURN(Certificate cert, Certificate::FromDer(b.der));
      out.chain.push_back(std::move(cert));
    } else if (keyBlock == nullptr && b.type.ends_with("PRIVATE KEY")) {
      keyBlock = &b;
    }
  }
  if (out.chain.empty()) return base::Error("tls: failed to find any PEM data in certificate input");
  if (keyBlock == nullptr) return base::Error("tls: failed to find any PEM data in key input");
  const unsigned char* p = keyBlock->der.data();
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size()));
  if (k == nullptr) {
    ERR_clear_error();
    return base::Error("tls: failed to parse private key");
  }
  base::Result<PrivateKey> key = PrivateKey::FromPkcs8Der(Pkcs8Of(k));
  EVP_PKEY_free(k);
  if (!key.ok()) return key.error();
  out.key = *key;
  if (!(out.Leaf().Key() == out.key.Public())) return base::Error("tls: private key does not match public key");
  return out;
}

// Verification ---------------------------------------------------------------

namespace {

// Lets the one allowed unknown critical extension through; every other
// failure stands.
int AllowOneCriticalExtension(int ok, X509_STORE_CTX* ctx) {
  // OpenSSL calls this for each verification event. Only an unhandled-critical-extension failure
  // is reconsidered. The app data points at the allowed OID string, and an empty string allows
  // nothing. Every critical extension OpenSSL does not support in the current certificate must be
  // that OID. Resetting the error to OK lets verification continue.
  if (ok || X509_STORE_CTX_get_error(ctx) != X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION) return ok;
  const auto* allowed = static_cast<const std::string*>(X509_STORE_CTX_get_app_data(ctx));
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  if (allowed == nullptr || allowed->empty() || cert == nullptr) return 0;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (X509_EXTENSION_get_critical(ext) && !X509_supported_extension(ext) &&
        ObjectText(X509_EXTENSION_get_object(ext)) != *allowed) {
      return 0;
    }
  }
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

}  // namespace

// Roots go into the store and intermediates into an untrusted stack. Each intermediate gets an
// extra reference because the stack's pop_free later releases one per element. PARTIAL_CHAIN lets
// a chain end at any certificate in the store, not only a self-signed one. The check time is fixed
// to options.time. A purpose is set only for server or client authentication. options must stay
// alive for the call, because the callback reads its string.
base::Result<std::vector<Certificate>> Verify(const Certificate& leaf, const VerifyOptions& options) {
  if (!leaf) return base::Error("x509: no certificate");
  if (options.roots.Empty()) return base::Error("x509: no trust anchors");
  StorePtr store(X509_STORE_new());
  for (const Certificate& root : options.roots.Certs()) X509_STORE_add_cert(store.get(), root.get());
  X509StackPtr untrusted(sk_X509_new_null());
  for (const Certificate& c : options.intermediates) {
    X509_up_ref(c.get());
    sk_X509_push(untrusted.get(), c.get());
  }
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    return OpenSslError("verification setup");
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_time(param, ToTimeT(options.time));
  if (options.purpose == Purpose::kServerAuth) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  if (options.purpose == Purpose::kClientAuth) X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  X509_STORE_CTX_set_app_data(ctx.get(), const_cast<std::string*>(&options.allowedCriticalExtension));
  X509_STORE_CTX_set_verify_cb(ctx.get(), AllowOneCriticalExtension);
  int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok != 1) {
    // The typed error carries the OpenSSL verification code so callers can tell failures apart.
    int code = X509_STORE_CTX_get_error(ctx.get());
    return base::Error::Typed(VerifyFailure{code}, std::string("x509: ") + X509_verify_cert_error_string(code));
  }
  std::vector<Certificate> chain;
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  // The chain runs from the leaf to the trust anchor. FromX509 takes a reference to each
  // certificate, so the result outlives ctx.
  for (int i = 0; i < sk_X509_num(built); ++i) chain.push_back(Certificate::FromX509(sk_X509_value(built, i)));
  return chain;
}

}  // namespace kiv::net
