#include "net/x509.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/test_certs.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kGrantOid = "2.25.1977284521";

WallTime Now() { return std::chrono::system_clock::now(); }

TEST(Crypto, HexBase64AndSha256) {
  EXPECT_EQ(Fingerprint(AsBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(std::vector<uint8_t>{0x00, 0xab, 0xff}), "00abff");
  auto hex = HexDecode("00ABff");
  ASSERT_TRUE(hex.ok());
  EXPECT_EQ(*hex, (Bytes{0x00, 0xab, 0xff}));
  EXPECT_FALSE(HexDecode("abc").ok());
  EXPECT_FALSE(HexDecode("zz").ok());

  struct Case {
    std::string plain;
    std::string b64;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.b64);
    auto back = Base64Decode(c.b64);
    ASSERT_TRUE(back.ok()) << c.b64;
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  for (std::string bad : {"Zg", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm9v\n", "Zm-v"}) {
    EXPECT_FALSE(Base64Decode(bad).ok()) << bad;
  }
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
}

TEST(Keys, Pkcs8RoundTripAndDigestSignatures) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->Public().CurveName(), "P-256");
  auto back = PrivateKey::FromPkcs8Der(key->Pkcs8Der());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Public() == key->Public());
  EXPECT_NE(key->Pkcs8Pem().find("-----BEGIN PRIVATE KEY-----\n"), std::string::npos);

  Sha256Digest digest = Sha256(AsBytes("message"));
  auto sig = key->SignDigest(digest);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(key->Public().VerifyDigest(digest, *sig));
  // The digest is signed as given: a signature of it is not one of its hash.
  Sha256Digest hashedTwice = Sha256(digest);
  EXPECT_FALSE(key->Public().VerifyDigest(hashedTwice, *sig));
  EXPECT_FALSE(key->SignDigest(AsBytes("short")).ok());
  auto other = PrivateKey::GenerateP384();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Public().CurveName(), "P-384");
  EXPECT_FALSE(other->Public().VerifyDigest(digest, *sig));
  EXPECT_FALSE(PrivateKey::FromPkcs8Der(AsBytes("junk")).ok());
}

TEST(Certificates, CarryWhatTheTemplateSays) {
  auto key = PrivateKey::GenerateP256();
  ASSERT_TRUE(key.ok());
  CertificateTemplate t;
  t.serial = {0x01, 0x02};
  t.commonName = "host.local";
  t.notBefore = std::chrono::floor<std::chrono::seconds>(Now()) - 5min;
  t.notAfter = t.notBefore + 24h * 3650;
  t.keyUsage = kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment;
  t.extKeyUsage = {std::string(kOidServerAuth), std::string(kOidClientAuth)};
  t.dnsNames = {"host.local"};
  t.emailAddresses = {"a@example.com", "b@example.com"};
  t.extraExtensions = {{std::string(kGrantOid), true, {0x30, 0x03, 0x02, 0x01, 0x01}}};
  auto cert = CreateCertificate(t, key->Public(), nullptr, *key);
  ASSERT_TRUE(cert.ok()) << cert.error().Text();

  auto parsed = Certificate::FromDer(cert->Der());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Serial(), (Bytes{0x01, 0x02}));
  EXPECT_EQ(parsed->SubjectCommonName(), "host.local");
  EXPECT_EQ(parsed->SubjectDer(), parsed->IssuerDer());
  EXPECT_TRUE(parsed->NotBefore() == t.notBefore);
  EXPECT_TRUE(parsed->NotAfter() == t.notAfter);
  EXPECT_FALSE(parsed->IsCA());
  EXPECT_FALSE(parsed->BasicConstraintsValid());
  EXPECT_TRUE(parsed->HasKeyUsage());
  EXPECT_EQ(parsed->KeyUsageBits(), kKeyUsageDigitalSignature | kKeyUsageKeyEncipherment);
  EXPECT_EQ(parsed->ExtKeyUsages(), t.extKeyUsage);
  EXPECT_TRUE(IsKnownExtKeyUsage(kOidClientAuth));
  EXPECT_FALSE(IsKnownExtKeyUsage("1.2.3.4"));
  EXPECT_EQ(parsed->DnsNames(), t.dnsNames);
  EXPECT_EQ(parsed->EmailAddresses(), t.emailAddresses);
  auto grant = parsed->FindExtension(kGrantOid);
  ASSERT_TRUE(grant.has_value());
  EXPECT_TRUE(grant->critical);
  EXPECT_EQ(grant->value, (Bytes{0x30, 0x03, 0x02, 0x01, 0x01}));
  EXPECT_FALSE(parsed->FindExtension("1.2.3.4").has_value());
  EXPECT_TRUE(parsed->CheckSignature(key->Public()));
  EXPECT_TRUE(parsed->Key() == key->Public());
  EXPECT_EQ(parsed->SpkiDer(), key->Public().SpkiDer());

  Bytes withTrailer = cert->Der();
  withTrailer.push_back(0);
  EXPECT_FALSE(Certificate::FromDer(withTrailer).ok());
}

TEST(Certificates, PemKeyPairRoundTripAndRefusals) {
  auto made = SelfSigned({});
  ASSERT_TRUE(made.ok());
  std::string pem = made->Leaf().Pem() + made->key.Pkcs8Pem();
  auto pair = X509KeyPair(pem);
  ASSERT_TRUE(pair.ok()) << pair.error().Text();
  EXPECT_TRUE(pair->Leaf() == made->Leaf());
  EXPECT_TRUE(pair->key.Public() == made->key.Public());

  EXPECT_FALSE(X509KeyPair(made->Leaf().Pem()).ok());
  EXPECT_FALSE(X509KeyPair(made->key.Pkcs8Pem()).ok());
  auto stranger = PrivateKey::GenerateP256();
  ASSERT_TRUE(stranger.ok());
  auto mismatched = X509KeyPair(made->Leaf().Pem() + stranger->Pkcs8Pem());
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().Text(), "tls: private key does not match public key");
}

TEST(Certificates, FingerprintMatchesOpensslCommandLine) {
  auto made = SelfSigned({});
  ASSERT_TRUE(made.ok());
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("kiv-net-fp-" + HexEncode(RandomBytes(6)));
  std::filesystem::create_directories(dir);
  std::filesystem::path pem = dir / "cert.pem";
  std::ofstream(pem) << made->Leaf().Pem();
  std::string cmd = "openssl x509 -in '" + pem.string() +
                    "' -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum";
  FILE* out = popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[128] = {};
  ASSERT_NE(fgets(line, sizeof line, out), nullptr);
  pclose(out);
  std::filesystem::remove_all(dir);
  std::string fp = made->Leaf().PublicKeyFingerprint();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(std::string(line).substr(0, 64), fp);
}

// One verification case: the leaf to check, where its anchors come from, and
// the outcome.
struct VerifyCase {
  std::string name;
  CertOptions leaf;
  bool fromIntermediate = false;
  bool anchorIsIntermediate = false;
  bool wrongAnchor = false;
  Purpose purpose = Purpose::kClientAuth;
  WallTime at = Now();
  std::string allowed = {};
  bool ok;
  size_t chainLength = 0;
};

CertOptions ClientLeaf() {
  CertOptions opts;
  opts.emails = {"viewer@example.com"};
  opts.extKeyUsage = {std::string(kOidClientAuth)};
  return opts;
}

CertOptions With(CertOptions opts, auto change) {
  change(opts);
  return opts;
}

TEST(Verify, Table) {
  auto root = TestCa::Root("Root");
  ASSERT_TRUE(root.ok());
  auto mid = root->Intermediate("Intermediate");
  ASSERT_TRUE(mid.ok());
  auto stranger = TestCa::Root("Root");
  ASSERT_TRUE(stranger.ok());
  Extension grant{std::string(kGrantOid), true, {0x05, 0x00}};
  Extension other{"1.2.3.4.5", true, {0x05, 0x00}};

  std::vector<VerifyCase> cases = {
      {.name = "good leaf under its root", .leaf = ClientLeaf(), .ok = true, .chainLength = 2},
      {.name = "expired", .leaf = With(ClientLeaf(), [](CertOptions& s) { s.notAfter = Now() - 1min; }), .ok = false},
      {.name = "not yet valid",
       .leaf = With(ClientLeaf(), [](CertOptions& s) { s.notBefore = Now() + 1h; }),
       .ok = false},
      {.name = "valid at an earlier time given",
       .leaf = With(ClientLeaf(), [](CertOptions& s) { s.notAfter = Now() - 1min; }),
       .at = Now() - 10min,
       .ok = true,
       .chainLength = 2},
      {.name = "wrong anchor with the same name", .leaf = ClientLeaf(), .wrongAnchor = true, .ok = false},
      {.name = "server usage for client purpose",
       .leaf = With(ClientLeaf(), [](CertOptions& s) { s.extKeyUsage = {std::string(kOidServerAuth)}; }),
       .ok = false},
      {.name = "server usage for server purpose",
       .leaf = With(ClientLeaf(), [](CertOptions& s) { s.extKeyUsage = {std::string(kOidServerAuth)}; }),
       .purpose = Purpose::kServerAuth,
       .ok = true,
       .chainLength = 2},
      {.name = "unknown critical extension",
       .leaf = With(ClientLeaf(), [&](CertOptions& s) { s.extensions = {grant}; }),
       .ok = false},
      {.name = "the allowed critical extension",
       .leaf = With(ClientLeaf(), [&](CertOptions& s) { s.extensions = {grant}; }),
       .allowed = std::string(kGrantOid),
       .ok = true,
       .chainLength = 2},
      {.name = "allowed one beside another unknown one",
       .leaf = With(ClientLeaf(), [&](CertOptions& s) { s.extensions = {grant, other}; }),
       .allowed = std::string(kGrantOid),
       .ok = false},
      {.name = "issued by an intermediate, root only", .leaf = ClientLeaf(), .fromIntermediate = true, .ok = false},
      {.name = "intermediate as anchor (partial chain)",
       .leaf = ClientLeaf(),
       .fromIntermediate = true,
       .anchorIsIntermediate = true,
       .ok = true,
       .chainLength = 2},
  };
  for (const VerifyCase& c : cases) {
    const TestCa& issuer = c.fromIntermediate ? *mid : *root;
    auto leaf = issuer.Issue(c.leaf);
    ASSERT_TRUE(leaf.ok()) << c.name << ": " << leaf.error().Text();
    VerifyOptions options;
    options.roots.Add(c.wrongAnchor ? stranger->cert : c.anchorIsIntermediate ? mid->cert : root->cert);
    options.time = c.at;
    options.purpose = c.purpose;
    options.allowedCriticalExtension = c.allowed;
    auto chain = Verify(leaf->Leaf(), options);
    EXPECT_EQ(chain.ok(), c.ok) << c.name << ": " << (chain.ok() ? "verified" : chain.error().Text());
    if (chain.ok() && c.ok) {
      EXPECT_EQ(chain->size(), c.chainLength) << c.name;
      EXPECT_TRUE(chain->front() == leaf->Leaf()) << c.name;
    }
    if (!chain.ok()) {
      EXPECT_NE(chain.error().As<VerifyFailure>(), nullptr) << c.name;
      EXPECT_EQ(chain.error().Text().rfind("x509: ", 0), 0u) << c.name;
    }
  }
}

TEST(Verify, IntermediateSuppliedCompletesThePath) {
  auto root = TestCa::Root("Root");
  ASSERT_TRUE(root.ok());
  auto mid = root->Intermediate("Intermediate");
  ASSERT_TRUE(mid.ok());
  auto leaf = mid->Issue(ClientLeaf());
  ASSERT_TRUE(leaf.ok());
  VerifyOptions options;
  options.roots.Add(root->cert);
  options.intermediates = {mid->cert};
  options.time = Now();
  options.purpose = Purpose::kClientAuth;
  auto chain = Verify(leaf->Leaf(), options);
  ASSERT_TRUE(chain.ok()) << chain.error().Text();
  EXPECT_EQ(chain->size(), 3u);
  EXPECT_TRUE(chain->back() == root->cert);
  EXPECT_TRUE(root->cert.IsCA());
  EXPECT_TRUE(root->cert.BasicConstraintsValid());
  EXPECT_TRUE(root->cert.CheckSignatureFrom(root->cert));
  EXPECT_TRUE(leaf->Leaf().CheckSignatureFrom(mid->cert));
  EXPECT_FALSE(leaf->Leaf().CheckSignatureFrom(root->cert));
}

TEST(Verify, IssuerKeyMustMatchSigner) {
  auto root = TestCa::Root("Root");
  ASSERT_TRUE(root.ok());
  auto other = PrivateKey::GenerateP256();
  ASSERT_TRUE(other.ok());
  CertificateTemplate t;
  t.notBefore = Now();
  t.notAfter = Now() + 1h;
  EXPECT_FALSE(CreateCertificate(t, other->Public(), &root->cert, *other).ok());
}

}  // namespace
}  // namespace kiv::net
