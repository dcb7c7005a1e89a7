/*
 * Builds test certificates and a TLS loopback pair whose handshakes are done. Every certificate
 * goes through Make: it takes the key from CertOptions or generates one, turns the options into a
 * template, and signs it with the issuer's key under the issuer's certificate, or with its own key
 * when there is no issuer. Roots and intermediates are Make with CA options, keeping only the leaf
 * and its key. NewTlsLoopbackPair runs the server handshake on a second thread while this thread
 * dials and runs the client handshake, since each handshake waits for the other side.
 */
#include "net/test_certs.h"

#include <future>

#include "net/tcp.h"
#include "net/tls.h"

namespace kiv::net {

namespace {

// Copies the option fields one for one; basicConstraintsValid is set whatever opts says.
CertificateTemplate TemplateOf(const CertOptions& opts) {
  CertificateTemplate t;
  t.commonName = opts.commonName;
  t.notBefore = opts.notBefore;
  t.notAfter = opts.notAfter;
  t.keyUsage = opts.keyUsage;
  t.extKeyUsage = opts.extKeyUsage;
  t.basicConstraintsValid = true;
  t.isCA = opts.isCA;
  t.dnsNames = opts.dnsNames;
  t.emailAddresses = opts.emails;
  t.extraExtensions = opts.extensions;
  return t;
}

// With a null issuer the new key signs its own certificate and no parent is passed, which makes it
// self-signed.
base::Result<TlsCertificate> Make(const CertOptions& opts, const TestCa* issuer) {
  PrivateKey key = opts.key;
  if (!key) {
    KIV_ASSIGN_OR_RETURN(key, opts.p384 ? PrivateKey::GenerateP384() : PrivateKey::GenerateP256());
  }
  const PrivateKey& signer = issuer ? issuer->key : key;
  KIV_ASSIGN_OR_RETURN(Certificate cert, CreateCertificate(TemplateOf(opts), key.Public(),
                                                           issuer ? &issuer->cert : nullptr, signer));
  // The chain holds only the new certificate; the issuer's certificate is not added.
  return TlsCertificate{{cert}, key};
}

CertOptions CaOptions(const std::string& name) {
  CertOptions opts;
  opts.commonName = name;
  opts.isCA = true;
  opts.keyUsage = kKeyUsageCertSign | kKeyUsageCRLSign | kKeyUsageDigitalSignature;
  // A CA is valid for a year from now; notBefore keeps the CertOptions default of an hour ago.
  opts.notAfter = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  return opts;
}

}  // namespace

base::Result<TestCa> TestCa::Root(const std::string& name) {
  KIV_ASSIGN_OR_RETURN(TlsCertificate made, Make(CaOptions(name), nullptr));
  return TestCa{made.Leaf(), made.key};
}

base::Result<TestCa> TestCa::Intermediate(const std::string& name) const {
  KIV_ASSIGN_OR_RETURN(TlsCertificate made, Make(CaOptions(name), this));
  return TestCa{made.Leaf(), made.key};
}

base::Result<TlsCertificate> TestCa::Issue(const CertOptions& opts) const { return Make(opts, this); }

base::Result<TlsCertificate> SelfSigned(const CertOptions& opts) { return Make(opts, nullptr); }

// The client trusts the server only by pinning the server key's fingerprint, so no CA is involved.
base::Result<TlsLoopbackPair> NewTlsLoopbackPair() {
  CertOptions opts;
  opts.commonName = "agent";
  opts.extKeyUsage = {std::string(kOidServerAuth)};
  KIV_ASSIGN_OR_RETURN(TlsCertificate certificate, SelfSigned(opts));
  const TlsServerConfig server{certificate, {"kiv-remote/48"}, ClientAuth::kNone};
  TlsClientConfig client;
  client.alpn = {"kiv-remote/48"};
  client.verifyPeer = PinPublicKey(certificate.Leaf().PublicKeyFingerprint());

  KIV_ASSIGN_OR_RETURN(std::unique_ptr<TcpListener> listener, ListenTcp("127.0.0.1:0"));
  // The lambda captures listener and server by reference, so every path below calls accepted.get()
  // before the function returns.
  auto accepted = std::async(std::launch::async, [&]() -> base::Result<std::shared_ptr<Conn>> {
    KIV_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, listener->Accept());
    std::shared_ptr<TlsConn> tls = TlsConn::Server(std::move(conn), server);
    KIV_RETURN_IF_ERROR(tls->Handshake());
    return std::shared_ptr<Conn>(tls);
  });
  auto dialed = DialTcp("127.0.0.1:" + std::to_string(listener->Port()), After(std::chrono::seconds(5)));
  // When the dial fails, closing the listener wakes the pending Accept with an error; get() then
  // waits for that thread before the listener is destroyed.
  if (!dialed.ok()) {
    (void)listener->Close();
    (void)accepted.get();
    return dialed.error();
  }
  std::shared_ptr<TlsConn> viewer = TlsConn::Client(std::move(*dialed), client);
  base::Error handshake = viewer->Handshake();
  // The server's result is collected before the client's handshake error is checked, so the thread
  // has finished on every return path.
  base::Result<std::shared_ptr<Conn>> agent = accepted.get();
  KIV_RETURN_IF_ERROR(handshake);
  if (!agent.ok()) return agent.error();
  return TlsLoopbackPair{*agent, viewer};
}

}  // namespace kiv::net
