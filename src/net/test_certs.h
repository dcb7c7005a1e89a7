#ifndef KIV_NET_TEST_CERTS_H_
#define KIV_NET_TEST_CERTS_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "net/conn.h"
#include "net/x509.h"

namespace kiv::net {

// A certificate factory for tests: CAs and the leaves they issue, with the
// names, usages, validity windows and extra extensions a test asks for.

// What a test certificate holds. The defaults make a P-256 leaf valid from an
// hour ago for a day, for digital signature and no extended usage.
struct CertOptions {
  std::string commonName = "test";
  std::vector<std::string> dnsNames;
  std::vector<std::string> emails;
  uint32_t keyUsage = kKeyUsageDigitalSignature;
  std::vector<std::string> extKeyUsage;
  WallTime notBefore = std::chrono::system_clock::now() - std::chrono::hours(1);
  WallTime notAfter = std::chrono::system_clock::now() + std::chrono::hours(24);
  std::vector<Extension> extensions;
  bool isCA = false;
  // A P-384 key instead of P-256, for tests of refused key types.
  bool p384 = false;
  // This key instead of a fresh one, to certify a key a test already holds.
  PrivateKey key;
};

// A CA that issues test certificates; its identity is {cert} and key.
struct TestCa {
  Certificate cert;
  PrivateKey key;

  // A root CA (self-signed, CA basic constraints, certificate signing).
  static base::Result<TestCa> Root(const std::string& name);

  // An intermediate CA below this one.
  base::Result<TestCa> Intermediate(const std::string& name) const;

  // A certificate signed by this CA: the chain is the leaf alone.
  base::Result<TlsCertificate> Issue(const CertOptions& opts) const;
};

// A self-signed certificate as opts says.
base::Result<TlsCertificate> SelfSigned(const CertOptions& opts);

// Both ends of one TLS 1.3 connection over loopback TCP, handshakes done: the
// server presents a fresh self-signed certificate with ALPN "kiv-remote/48"
// and the client pins it.
struct TlsLoopbackPair {
  std::shared_ptr<Conn> server;
  std::shared_ptr<Conn> client;
};
base::Result<TlsLoopbackPair> NewTlsLoopbackPair();

}  // namespace kiv::net

#endif  // KIV_NET_TEST_CERTS_H_
