/*
 * Wraps any Conn in TLS 1.3 using OpenSSL, with a custom BIO: OpenSSL reads ciphertext from inbuf_
 * and appends its output to pending_, and TlsConn moves bytes between those buffers and the inner
 * Conn. mu_ guards the SSL object and both buffers, readMu_ serialises the handshake and reads
 * (Fill runs under it), writeMu_ serialises writes and flushes, and handshakeMu_ makes the
 * handshake run only once. Read and Write start the handshake on first use, and its result is
 * cached for every later call. A client checks the server with a PeerCheck, a key pin or a CA
 * pool, from the verify callback; a server accepts any client chain and leaves judging it to the
 * caller.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace kiv::net {

namespace {

// The size of inbuf_. It is larger than one TLS record, so a compacted buffer always has room,
// which Fill relies on.
constexpr size_t kInputChunk = 64 * 1024;
// What one SSL_write takes before its records go out. Twice the 64 KiB of a
// bulk write, so that a TLS stream carried inside another (a relayed viewer's
// inside the relay connection's) leaves in one write with its framing, not
// two.
constexpr size_t kWriteChunk = 128 * 1024;

// Settings both sides share: TLS 1.3 only, no tickets, no session cache,
// and only the certificates the caller gives (no chain building).
void CommonSettings(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // With zero tickets the server sends no session ticket after the handshake, so no output arrives
  // unasked on an established connection.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
}

// Client certificates are judged by the caller after the handshake, so the
// server accepts any chain here.
int AcceptAnyChain(X509_STORE_CTX*, void*) { return 1; }

// inet_pton returns 1 on success; buf is sized for in6_addr, the larger of the two address forms.
bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// ALPN wire form: each name is preceded by one length byte. {"h2","x"} becomes 2 'h' '2' 1 'x'.
// Empty names and names over 255 bytes are skipped, since their length cannot be one nonzero byte.
Bytes AlpnWire(const std::vector<std::string>& names) {
  Bytes out;
  for (const std::string& n : names) {
    if (n.empty() || n.size() > 255) continue;
    out.push_back(static_cast<uint8_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

void FreeX509Stack(STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); }

// Nothing is installed when the chain or the key is missing. chain[0] is the leaf and the rest go
// in as its extra chain; the stack holds its own references (up_ref before push) and is released
// after the call, so the caller keeps its Certificates.
void UseCertificate(SSL* ssl, const TlsCertificate& cert) {
  if (cert.chain.empty() || !cert.key) return;
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < cert.chain.size(); ++i) {
    X509_up_ref(cert.chain[i].get());
    sk_X509_push(chain, cert.chain[i].get());
  }
  SSL_use_cert_and_key(ssl, cert.chain.front().get(), cert.key.get(), chain, 1);
  FreeX509Stack(chain);
}

}  // namespace

// Allocated once and never freed, so the reference stays valid even while statics are being
// destroyed.
const base::Error& ErrNoApplicationProtocol() {
  static const base::Error& sentinel =
      *new base::Error(base::Error::Sentinel("tls: no application protocol"));
  return sentinel;
}

// Only the leaf's public key fingerprint is compared, in constant time. The rest of the chain,
// dates and names are not looked at.
PeerCheck PinPublicKey(std::string fingerprint) {
  return [fingerprint = std::move(fingerprint)](const std::vector<Certificate>& chain) -> base::Error {
    if (chain.empty()) return base::Error("tls: server sent no certificate");
    std::string got = chain.front().PublicKeyFingerprint();
    if (!ConstantTimeEqual(AsBytes(got), AsBytes(fingerprint))) {
      return base::Error("tls: server key does not match the pin");
    }
    return {};
  };
}

// Verifies the leaf against pool at the current time for server auth, with the remaining
// certificates as intermediates. An empty host skips the name check; an IP literal is matched with
// X509_check_ip_asc, any other host with X509_check_host, and both return 1 on a match.
PeerCheck TrustPool(CertPool pool, std::string host) {
  return [pool = std::move(pool), host = std::move(host)](const std::vector<Certificate>& chain) -> base::Error {
    if (chain.empty()) return base::Error("tls: server sent no certificate");
    VerifyOptions options{pool, {chain.begin() + 1, chain.end()}, std::chrono::system_clock::now(),
                          Purpose::kServerAuth, ""};
    base::Result<std::vector<Certificate>> verified = Verify(chain.front(), options);
    if (!verified.ok()) return verified.error();
    if (host.empty()) return {};
    int ok = IsIpLiteral(host) ? X509_check_ip_asc(chain.front().get(), host.c_str(), 0)
                               : X509_check_host(chain.front().get(), host.data(), host.size(), 0, nullptr);
    if (ok != 1) return base::Error("x509: certificate is not valid for " + host);
    return {};
  };
}

// Server ALPN choice in server preference order: the outer loop walks serverAlpn_, the inner loop
// parses the client's list. An entry whose length runs past inlen stops the parse. For in = 2 'h'
// '2' and want "h2", *out is in+1 and *outlen is 2. An empty server list gives NOACK, so the
// handshake goes on without ALPN; no match sets alpnMismatch_ and sends a fatal alert.
int TlsConn::SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
  auto* conn = static_cast<TlsConn*>(SSL_get_ex_data(ssl, 0));
  if (conn->serverAlpn_.empty()) return SSL_TLSEXT_ERR_NOACK;
  for (const std::string& want : conn->serverAlpn_) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      if (i + 1 + len > inlen) break;
      if (len == want.size() && std::equal(want.begin(), want.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  conn->alpnMismatch_ = true;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Replaces OpenSSL's chain verification on the client. The untrusted stack is the chain the server
// sent, leaf first. The PeerCheck's error is kept in verifyError_, so RunHandshake can return it
// instead of OpenSSL's generic error.
int TlsConn::CheckServerChain(X509_STORE_CTX* ctx, void*) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* conn = static_cast<TlsConn*>(SSL_get_ex_data(ssl, 0));
  std::vector<Certificate> chain;
  STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; i < sk_X509_num(sent); ++i) chain.push_back(Certificate::FromX509(sk_X509_value(sent, i)));
  conn->verifyError_ = conn->verifyPeer_ ? conn->verifyPeer_(chain)
                                         : base::Error("tls: no check of the server's certificate is configured");
  if (!conn->verifyError_) return 1;
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

std::unique_ptr<TlsConn> TlsConn::Server(std::shared_ptr<Conn> inner, const TlsServerConfig& config) {
  // One SSL_CTX is shared by every server connection; the certificate and the verify mode go on
  // each SSL object instead.
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    CommonSettings(c);
    SSL_CTX_set_cert_verify_callback(c, AcceptAnyChain, nullptr);
    SSL_CTX_set_alpn_select_cb(c, SelectAlpn, nullptr);
    return c;
  }();
  SSL* ssl = SSL_new(ctx);
  SSL_set_accept_state(ssl);
  UseCertificate(ssl, config.certificate);
  int mode = SSL_VERIFY_NONE;
  // kRequest asks for a client certificate without requiring one; the chain is accepted either way
  // by AcceptAnyChain.
  if (config.clientAuth == ClientAuth::kRequest) mode = SSL_VERIFY_PEER;
  if (config.clientAuth == ClientAuth::kRequire) mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_set_verify(ssl, mode, nullptr);
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(inner), ssl));
  conn->serverAlpn_ = config.alpn;
  return conn;
}

std::unique_ptr<TlsConn> TlsConn::Client(std::shared_ptr<Conn> inner, const TlsClientConfig& config) {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    CommonSettings(c);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(c, CheckServerChain, nullptr);
    return c;
  }();
  SSL* ssl = SSL_new(ctx);
  SSL_set_connect_state(ssl);
  // SNI is sent only for a host name, never for an IP literal.
  if (!config.serverName.empty() && !IsIpLiteral(config.serverName)) {
    SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(config.serverName.c_str()));
  }
  Bytes alpn = AlpnWire(config.alpn);
  // The ALPN list is set only when at least one name survived AlpnWire.
  if (!alpn.empty()) SSL_set_alpn_protos(ssl, alpn.data(), static_cast<unsigned>(alpn.size()));
  if (config.certificate) UseCertificate(ssl, *config.certificate);
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(inner), ssl));
  conn->verifyPeer_ = config.verifyPeer;
  return conn;
}

// One BIO serves both directions: TLS reads records straight out of the
// receive buffer and appends its output straight to the send queue, which
// saves the two copies a pair of memory BIOs would make. Every call into it
// comes from an SSL call made under mu_.
BIO_METHOD* TlsConn::BioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kiv tls conn");
    BIO_meth_set_write_ex(m, TlsConn::BioWrite);
    BIO_meth_set_read_ex(m, TlsConn::BioRead);
    BIO_meth_set_ctrl(m, TlsConn::BioCtrl);
    // Marking the BIO initialised on creation lets it be used without an open step.
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The same BIO goes in for reading and writing, and ex_data slot 0 lets the static callbacks find
// this object from the SSL.
TlsConn::TlsConn(std::shared_ptr<Conn> inner, SSL* ssl)
    : inner_(std::move(inner)), ssl_(ssl), bio_(BIO_new(BioMethod())), inbuf_(kInputChunk) {
  BIO_set_data(bio_, this);
  SSL_set_bio(ssl_, bio_, bio_);
  SSL_set_ex_data(ssl_, 0, this);
}

// Never blocks and never fails: output waits in pending_ until FlushOutput sends it.
int TlsConn::BioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  self->pending_.insert(self->pending_.end(), bytes, bytes + size);
  *written = size;
  return 1;
}

// With no ciphertext left it sets the retry flag, so SSL reports WANT_READ; that is what makes the
// callers call Fill.
int TlsConn::BioRead(BIO* bio, char* out, size_t size, size_t* read) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  size_t n = std::min(size, self->inEnd_ - self->inStart_);
  BIO_clear_retry_flags(bio);
  if (n == 0) {
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  std::memcpy(out, self->inbuf_.data() + self->inStart_, n);
  self->inStart_ += n;
  *read = n;
  return 1;
}

// A flush succeeds without doing anything, because FlushOutput does the sending; PENDING and
// WPENDING report the input and output buffer sizes, and every other command returns 0.
long TlsConn::BioCtrl(BIO* bio, int cmd, long, void*) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->inEnd_ - self->inStart_);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->pending_.size());
    default:
      return 0;
  }
}

TlsConn::~TlsConn() { SSL_free(ssl_); }

// Takes the earliest queued OpenSSL error and clears the rest. A no-application-protocol alert
// from the peer is wrapped, so that Is(ErrNoApplicationProtocol()) matches it.
base::Error TlsConn::SslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error("tls: connection failed");
  if (ERR_GET_REASON(code) == SSL_R_TLSV1_ALERT_NO_APPLICATION_PROTOCOL) {
    return base::Error::WrapText(ErrNoApplicationProtocol(), "remote error: tls: no application protocol");
  }
  const char* reason = ERR_reason_error_string(code);
  return base::Error(std::string("tls: ") + (reason ? reason : "connection failed"));
}

// Called with writeMu_ held. pending_ is swapped into sending_ under mu_, and the inner Write runs
// without mu_, so reads can go on while the send blocks. The first failed send is kept in
// writeError_ and returned by every later flush.
base::Error TlsConn::FlushOutputLocked() {
  if (writeError_) return writeError_;
  {
    std::lock_guard lock(mu_);
    sending_.swap(pending_);
  }
  if (sending_.empty()) return {};
  base::Error err = inner_->Write(sending_);
  sending_.clear();
  if (err) writeError_ = err;
  return err;
}

base::Error TlsConn::FlushOutput() {
  std::lock_guard lock(writeMu_);
  return FlushOutputLocked();
}

// Called with readMu_ held after TLS asked for more input, so TLS holds less
// than one record of it and the buffer always has room once compacted.
base::Error TlsConn::Fill() {
  size_t end;
  {
    std::lock_guard lock(mu_);
    // Compaction: with inStart_ 10,000 and inEnd_ 12,000, the 2,000 unread bytes move to the front
    // and inEnd_ becomes 2,000.
    if (inStart_ > 0) {
      std::memmove(inbuf_.data(), inbuf_.data() + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
    }
    end = inEnd_;
  }
  // The inner Read runs without mu_ and fills only the tail beyond end, which only Fill touches
  // under readMu_.
  base::Result<size_t> n = inner_->Read(std::span<uint8_t>(inbuf_).subspan(end));
  std::lock_guard lock(mu_);
  if (!n.ok()) {
    if (!n.error().Is(base::ErrEOF())) return n.error();
    // EOF in the middle of a record, with ciphertext still unread or data pending in SSL, becomes
    // ErrUnexpectedEOF; EOF between records is ErrEOF.
    bool partial = inEnd_ > inStart_ || SSL_has_pending(ssl_);
    return partial ? base::ErrUnexpectedEOF() : base::ErrEOF();
  }
  inEnd_ += *n;
  return {};
}

base::Error TlsConn::Handshake() {
  // The first caller runs the handshake; others wait on handshakeMu_ and then get the cached
  // result.
  std::lock_guard lock(handshakeMu_);
  if (handshakeDone_) return handshakeError_;
  handshakeError_ = RunHandshake();
  handshakeDone_ = true;
  return handshakeError_;
}

base::Error TlsConn::Handshake(const base::Context& ctx) {
  KIV_RETURN_IF_ERROR(ctx.Err());
  std::shared_ptr<Conn> inner = inner_;
  // When ctx ends, the inner connection is closed, which aborts a handshake blocked in Fill or
  // FlushOutput.
  base::StopFunc stop = base::AfterFunc(ctx, [inner] { static_cast<void>(inner->Close()); });
  base::Error err = Handshake();
  // stop() returning false is taken to mean that ctx fired, so ctx's error replaces the
  // handshake's own.
  if (!stop()) KIV_RETURN_IF_ERROR(ctx.Err());
  return err;
}

base::Error TlsConn::EnsureHandshake() {
  // A lock-free fast path: handshakeError_ is stored before handshakeDone_ becomes true, both
  // under handshakeMu_.
  if (handshakeDone_.load()) return handshakeError_;
  return Handshake();
}

// Each SSL step runs under mu_ and its output is flushed outside mu_; WANT_READ leads to Fill and
// another try. On failure, a PeerCheck error or an ALPN mismatch is returned in place of OpenSSL's
// error.
base::Error TlsConn::RunHandshake() {
  std::lock_guard readLock(readMu_);
  for (;;) {
    if (closed_) return base::ErrClosed();
    int rc;
    int err;
    base::Error sslErr;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
      err = SSL_get_error(ssl_, rc);
      if (rc != 1 && err != SSL_ERROR_WANT_READ) sslErr = SslError();
    }
    // The peer gets our alert too when the handshake failed here.
    base::Error flushErr = FlushOutput();
    if (rc == 1) return flushErr;
    if (err == SSL_ERROR_WANT_READ) {
      KIV_RETURN_IF_ERROR(flushErr);
      KIV_RETURN_IF_ERROR(Fill());
      continue;
    }
    if (verifyError_) return verifyError_;
    if (alpnMismatch_) return ErrNoApplicationProtocol();
    return sslErr;
  }
}

base::Result<size_t> TlsConn::Read(std::span<uint8_t> buf) {
  if (closed_) return base::ErrClosed();
  KIV_RETURN_IF_ERROR(EnsureHandshake());
  // An empty buffer returns 0 once the handshake is done, without calling SSL.
  if (buf.empty()) return size_t{0};
  std::lock_guard readLock(readMu_);
  for (;;) {
    if (closed_) return base::ErrClosed();
    size_t n = 0;
    int rc;
    int err;
    bool output;
    base::Error sslErr;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      rc = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
      err = SSL_get_error(ssl_, rc);
      if (rc != 1 && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_ZERO_RETURN) sslErr = SslError();
      output = !pending_.empty();
    }
    // Post-handshake messages (a key update) can ask for an answer; a failure
    // to send it surfaces on the next Write.
    if (output) static_cast<void>(FlushOutput());
    if (rc == 1) return n;
    if (err == SSL_ERROR_WANT_READ) {
      KIV_RETURN_IF_ERROR(Fill());
      continue;
    }
    // ZERO_RETURN means the peer sent close_notify, which is reported as a normal EOF.
    if (err == SSL_ERROR_ZERO_RETURN) return base::ErrEOF();
    return sslErr;
  }
}

base::Error TlsConn::Write(std::span<const uint8_t> data) {
  if (closed_) return base::ErrClosed();
  KIV_RETURN_IF_ERROR(EnsureHandshake());
  // activeWrites_ counts writes in progress, so Close can tell that a Write is under way.
  ++activeWrites_;
  base::Error err = WriteRecords(data);
  --activeWrites_;
  return err;
}

base::Error TlsConn::WriteRecords(std::span<const uint8_t> data) {
  std::lock_guard writeLock(writeMu_);
  KIV_RETURN_IF_ERROR(writeError_);
  for (size_t done = 0; done < data.size();) {
    // A 300 KiB write goes as 128, 128 and 44 KiB, and each chunk is flushed before the next.
    size_t chunk = std::min(kWriteChunk, data.size() - done);
    base::Error err;
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      size_t written = 0;
      if (SSL_write_ex(ssl_, data.data() + done, chunk, &written) != 1) err = SslError();
      // written is added even when SSL_write_ex fails; it is left at 0 when nothing was written.
      done += written;
    }
    // The flush runs even after an SSL failure, so any alert OpenSSL queued still reaches the
    // peer.
    base::Error flushErr = FlushOutputLocked();
    if (err) {
      writeError_ = err;
      return err;
    }
    KIV_RETURN_IF_ERROR(flushErr);
  }
  return {};
}

base::Error TlsConn::Close() {
  // exchange makes only the first Close do the work; later calls get ErrClosed.
  if (closed_.exchange(true)) return base::ErrClosed();
  bool established = handshakeDone_.load() && !handshakeError_;
  // A Close during a Write is there to break the Write, and close_notify
  // would have to wait for it; the inner Close alone ends it.
  if (established && activeWrites_.load() == 0 && writeMu_.try_lock()) {
    std::lock_guard writeLock(writeMu_, std::adopt_lock);
    {
      std::lock_guard lock(mu_);
      ERR_clear_error();
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    // A peer that stopped reading must not hold up the Close: close_notify
    // goes out only when the connection takes it at once.
    Bytes notify;
    {
      std::lock_guard lock(mu_);
      notify.swap(pending_);
    }
    if (!writeError_ && !notify.empty()) static_cast<void>(inner_->TryWrite(notify));
  }
  // The inner connection is closed on every path, which also wakes blocked Fill and flush calls.
  return inner_->Close();
}

std::string TlsConn::NegotiatedProtocol() const {
  std::lock_guard lock(mu_);
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &data, &len);
  // Empty when no protocol was negotiated.
  return data ? std::string(reinterpret_cast<const char*>(data), len) : "";
}

std::vector<Certificate> TlsConn::PeerCertificates() const {
  std::lock_guard lock(mu_);
  std::vector<Certificate> out;
  X509* leaf = SSL_get0_peer_certificate(ssl_);
  if (leaf == nullptr) return out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  // OpenSSL's peer chain leaves out the leaf on a server and includes it on a client, so a server
  // adds the leaf first; both sides then return the chain leaf first.
  if (SSL_is_server(ssl_)) out.push_back(Certificate::FromX509(leaf));
  for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(Certificate::FromX509(sk_X509_value(chain, i)));
  return out;
}

}  // namespace kiv::net
