#ifndef KIV_NET_TLS_H_
#define KIV_NET_TLS_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/x509.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace kiv::net {

// Whether and how a TLS server asks for the client's certificate. OpenSSL
// never judges the certificate; the caller inspects PeerCertificates() after
// the handshake.
enum class ClientAuth {
  kNone,     // not asked for
  kRequest,  // asked for; a client without one still connects
  kRequire,  // asked for; a client without one fails the handshake
};

// A TLS 1.3 server's settings. Copied into each connection.
struct TlsServerConfig {
  TlsCertificate certificate;
  // Application protocols in the server's order of preference; the first of
  // them that the client offers wins. Empty: ALPN is ignored.
  std::vector<std::string> alpn;
  ClientAuth clientAuth = ClientAuth::kNone;
};

// Judges the server's chain (leaf first, as sent) during the client's
// handshake, before the client sends anything of its own after the server's
// Certificate. An error fails the handshake and is what Handshake returns.
// Runs on the handshaking thread; it must not call into the connection.
using PeerCheck = std::function<base::Error(const std::vector<Certificate>& chain)>;

// A TLS 1.3 client's settings. Copied into each connection.
struct TlsClientConfig {
  // Sent as SNI unless empty or an IP literal.
  std::string serverName;
  std::vector<std::string> alpn;
  // Presented when the server asks for a certificate.
  std::optional<TlsCertificate> certificate;
  // Required: a client without a check refuses every server.
  PeerCheck verifyPeer;
};

// Accepts a server whose leaf's SubjectPublicKeyInfo has this fingerprint
// (lower-case hex SHA-256); "tls: server key does not match the pin" otherwise.
PeerCheck PinPublicKey(std::string fingerprint);

// Accepts a server whose chain verifies under pool now for server
// authentication and, when host is not empty, whose leaf names host.
PeerCheck TrustPool(CertPool pool, std::string host);

// "tls: no application protocol": the client offered application protocols
// and none is the server's. Is() finds it in the errors of both sides.
const base::Error& ErrNoApplicationProtocol();

// TLS 1.3 over any Conn, server or client side, using OpenSSL with memory
// BIOs so the inner Conn does all I/O (and its deadlines and Close rule
// apply). No session resumption or tickets. One thread may read while any
// number of others write; whole Write calls never interleave. SSL calls run
// under one short lock that is never held while blocking on the inner Conn.
class TlsConn final : public Conn {
 public:
  static std::unique_ptr<TlsConn> Server(std::shared_ptr<Conn> inner, const TlsServerConfig& config);
  static std::unique_ptr<TlsConn> Client(std::shared_ptr<Conn> inner, const TlsClientConfig& config);
  ~TlsConn() override;

  // Runs the handshake once; later calls return the first result. Read and
  // Write call it themselves. Bounded by the inner Conn's deadlines, which
  // the caller sets before (SetDeadline here sets them too); Close from
  // another thread ends it.
  base::Error Handshake();

  // Handshake that ctx ends as well: when ctx ends first, the inner Conn is
  // closed and ctx's error returned.
  base::Error Handshake(const base::Context& ctx);

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Error Write(std::span<const uint8_t> data) override;

  // Sends close_notify when no write is in progress and the inner Conn
  // takes it at once (TryWrite), then closes the inner Conn; never waits
  // for the peer.
  base::Error Close() override;

  base::Error SetReadDeadline(Deadline deadline) override { return inner_->SetReadDeadline(deadline); }
  base::Error SetWriteDeadline(Deadline deadline) override { return inner_->SetWriteDeadline(deadline); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  // After the handshake: the chosen application protocol ("" for none).
  std::string NegotiatedProtocol() const;

  // After the handshake: the peer's certificates as sent, leaf first;
  // empty when the peer sent none.
  std::vector<Certificate> PeerCertificates() const;

  // Server side: the client offered application protocols and none matched.
  bool AlpnMismatch() const { return alpnMismatch_.load(); }

  // The connection beneath.
  const std::shared_ptr<Conn>& NetConn() const { return inner_; }

 private:
  TlsConn(std::shared_ptr<Conn> inner, SSL* ssl);
  static int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg);
  static int CheckServerChain(X509_STORE_CTX* ctx, void* arg);

  base::Error RunHandshake();
  base::Error EnsureHandshake();
  base::Error Fill();
  base::Error WriteRecords(std::span<const uint8_t> data);
  base::Error FlushOutput();
  base::Error FlushOutputLocked();
  base::Error SslError();
  static BIO_METHOD* BioMethod();
  static int BioWrite(BIO* bio, const char* data, size_t size, size_t* written);
  static int BioRead(BIO* bio, char* out, size_t size, size_t* read);
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr);

  std::shared_ptr<Conn> inner_;
  SSL* ssl_;
  BIO* bio_;  // owned by ssl_; reads inbuf_, writes pending_

  std::vector<std::string> serverAlpn_;
  PeerCheck verifyPeer_;
  base::Error verifyError_;
  std::atomic<bool> alpnMismatch_{false};

  // Lock order: handshakeMu_, readMu_, writeMu_, mu_.
  std::mutex handshakeMu_;
  std::atomic<bool> handshakeDone_{false};
  base::Error handshakeError_;

  std::mutex readMu_;    // one reader at a time; held while reading the inner Conn
  Bytes inbuf_;          // under readMu_: received bytes, [inStart_, inEnd_) not yet taken by TLS
  size_t inStart_ = 0;   // under mu_
  size_t inEnd_ = 0;     // under mu_

  std::mutex writeMu_;   // whole writes in order; held while writing the inner Conn
  Bytes sending_;        // under writeMu_
  base::Error writeError_;  // under writeMu_: a failed write breaks the stream
  std::atomic<int> activeWrites_{0};

  mutable std::mutex mu_;  // the SSL object and its BIO
  Bytes pending_;          // under mu_: records made but not yet sent

  std::atomic<bool> closed_{false};
};

}  // namespace kiv::net

#endif  // KIV_NET_TLS_H_
