/*
 * A fake relay server for tests. It accepts loopback TCP connections, wraps each one in TLS,
 * answers the WebSocket upgrade and runs the hello, challenge and proof login, all shaped by
 * FakeRelayOptions. Each connection that gets its reply becomes a RelayConn. Its Pump reads the
 * agent's masked frames and sorts them by opcode into queues that tests drain with NextText,
 * NextPong, NextBinary and NextClose. Join hands a viewer one end of a socket pair: binary frames
 * go straight to that stream, and a second task turns the viewer's bytes into binary frames for
 * the agent. WebSocketPair builds the same relay side in-process over a socket pair, with no TLS
 * and no login.
 */
#include "relay/fake_relay.h"

#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/wait.h"
#include "net/crypto.h"
#include "net/tcp.h"
#include "net/test_certs.h"
#include "net/websocket.h"

namespace kiv::relaytest {

namespace {

using namespace std::chrono_literals;

// One decoded client frame; opcode is the low four bits of the first header byte.
struct Frame {
  uint8_t opcode = 0;
  std::string payload;
};

// One masked client frame into f; the fake takes no fragmented messages.
// f's payload keeps its capacity, so frames of one size reuse it unfilled.
base::Error ReadFrame(net::Conn& conn, Frame& f) {
  uint8_t head[2];
  KIV_RETURN_IF_ERROR(net::ReadFull(conn, head));
  uint64_t len = head[1] & 0x7f;
  // Extended length, big-endian: head[1] 0xFE means masked with length 126, so two bytes follow,
  // and {0x01, 0x00} gives 256.
  if (len >= 126) {
    uint8_t ext[8];
    const size_t extSize = len == 126 ? 2 : 8;
    KIV_RETURN_IF_ERROR(net::ReadFull(conn, {ext, extSize}));
    len = 0;
    for (size_t i = 0; i < extSize; i++) len = (len << 8) | ext[i];
  }
  // The mask and final-bit checks come after the extended length is read, so a rejected frame
  // leaves the stream mid-frame; every caller stops at the first error.
  if ((head[1] & 0x80) == 0) return base::Error("fake relay: unmasked frame");
  if ((head[0] & 0x80) == 0) return base::Error("fake relay: fragmented frame");
  // 16 << 20 is 16777216 bytes, checked before resize so that a huge declared length never
  // allocates.
  if (len > (16u << 20)) return base::Error("fake relay: frame too long");
  net::Bytes key(4);
  KIV_RETURN_IF_ERROR(net::ReadFull(conn, key));
  f.opcode = head[0] & 0x0f;
  f.payload.resize(len);
  auto* payload = reinterpret_cast<uint8_t*>(f.payload.data());
  KIV_RETURN_IF_ERROR(net::ReadFull(conn, {payload, f.payload.size()}));
  // Undoes the client's masking in place, with the payload as both source and destination.
  net::MaskInto(payload, {payload, f.payload.size()}, key);
  return {};
}

base::Result<Frame> ReadFrame(net::Conn& conn) {
  Frame f;
  KIV_RETURN_IF_ERROR(ReadFrame(conn, f));
  return f;
}

// Server frames are unmasked and always final (0x80). For a 300-byte text the header is 0x81, 126,
// 0x01, 0x2C; past 0xffff bytes the length takes eight bytes.
base::Error WriteServerFrame(net::Conn& conn, uint8_t opcode, std::string_view payload) {
  std::string frame(1, static_cast<char>(0x80 | opcode));
  if (payload.size() <= 125) {
    frame.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame.push_back(126);
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    frame.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(payload.size() >> shift));
  }
  frame.append(payload);
  // Header and payload go out in one write.
  return conn.WriteString(frame);
}

// Takes the key value up to its CRLF, appends the fixed WebSocket GUID, then SHA-1 and base64. The
// header match is case-sensitive with exactly one space, and a request without it gets an empty
// accept value.
std::string AcceptKey(std::string_view request) {
  std::string_view marker = "Sec-WebSocket-Key: ";
  size_t at = request.find(marker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = request.substr(at + marker.size());
  std::string input = std::string(rest.substr(0, rest.find("\r\n"))) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return net::Base64Encode({digest, size});
}

// The relay's own computation of what the agent signs.
net::Sha256Digest Digest(std::string_view host, std::string_view hello, const net::Bytes& nonce) {
  // Four parts, one per line: the version tag, the host, the base64 SHA-256 of the hello's exact
  // bytes and the raw nonce. The SHA-256 of all four is what gets verified.
  std::string input = "kiv-relay/2\n" + std::string(host) + "\n" +
                      net::Base64Encode(net::Sha256(net::AsBytes(hello))) + "\n" +
                      std::string(nonce.begin(), nonce.end());
  return net::Sha256(net::AsBytes(input));
}

// CA ids count from 1, so two CAs appear as "ca-1" and "ca-2".
std::string OkReply(const FakeRelayOptions& o, const std::string& fingerprint) {
  base::json::Writer w;
  w.BeginObject().Member("type", "ok").Member("fingerprint", fingerprint).Member("group_id", o.groupID);
  w.Member("generation", o.generation).Key("cas").BeginArray();
  for (size_t i = 0; i < o.cas.size(); ++i) {
    w.BeginObject().Member("id", "ca-" + std::to_string(i + 1)).Member("certificate", net::Base64Encode(o.cas[i]));
    w.EndObject();
  }
  w.EndArray();
  w.ListMember("members", &o.members).Member("kiv_id", o.kivID).EndObject();
  return w.Take();
}

// The role a hello names, "" when it names none.
std::string RoleOf(std::string_view hello) {
  // Anything that does not parse, or has no string "role", yields "".
  auto value = base::json::Parse(hello);
  if (!value.ok() || !value->is_object() || !value->contains("role") || !(*value)["role"].is_string()) return "";
  return (*value)["role"].get<std::string>();
}

// Two connected, buffered stream sockets, as a relay's network would be.
std::pair<std::shared_ptr<net::Conn>, std::shared_ptr<net::Conn>> SocketPair() {
  int fds[2];
  // A failure here aborts the whole test process.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) std::abort();
  return {std::make_shared<net::TcpConn>(fds[0]), std::make_shared<net::TcpConn>(fds[1])};
}

// With an empty subprotocol no Sec-WebSocket-Protocol line is sent; the trailing blank line ends
// the headers.
std::string UpgradeAnswer(std::string_view request, const std::string& subprotocol) {
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + AcceptKey(request) + "\r\n";
  if (!subprotocol.empty()) answer += "Sec-WebSocket-Protocol: " + subprotocol + "\r\n";
  return answer + "\r\n";
}

base::Result<std::string> ReadRequest(net::Conn& conn) {
  std::string req;
  // Reads one byte at a time so that nothing past the blank line is consumed: the next bytes are
  // the first frame, which ReadFrame must see. Requests stop at 65536 bytes.
  while (req.find("\r\n\r\n") == std::string::npos) {
    uint8_t c;
    KIV_RETURN_IF_ERROR(net::ReadFull(conn, {&c, 1}));
    req.push_back(static_cast<char>(c));
    if (req.size() > 65536) return base::Error("fake relay: request too long");
  }
  return req;
}

}  // namespace

net::TlsCertificate RelayCertificate(net::WallTime notBefore, net::WallTime notAfter) {
  net::CertOptions opts;
  opts.commonName = "relay.example";
  opts.dnsNames = {"relay.example"};
  opts.extKeyUsage = {std::string(net::kOidServerAuth)};
  opts.notBefore = notBefore;
  opts.notAfter = notAfter;
  // The result is dereferenced without a check.
  return *net::SelfSigned(opts);
}

std::string PinOf(const net::TlsCertificate& cert) {
  net::Sha256Digest d = net::Sha256(cert.Leaf().Der());
  // Same form as the Pin of FakeRelay::endpoint.
  return net::HexEncode(d);
}

RelayConn::RelayConn(std::shared_ptr<net::Conn> conn, std::string hello)
    : conn_(std::move(conn)), hello_(std::move(hello)) {
  // stop_ is cancelled by Close and bounds Deliver's push into a full binaries_ queue.
  std::tie(stop_, cancel_) = base::WithCancel(base::Context::Background());
}

RelayConn::~RelayConn() {
  // Close makes the Join task's read of relayEnd_ fail, so that task ends and the Wait can return.
  Close();
  tasks_.Wait();
}

base::Error RelayConn::WriteFrame(uint8_t opcode, std::string_view payload) {
  std::lock_guard lock(writeMu_);
  return WriteServerFrame(*conn_, opcode, payload);
}

base::Error RelayConn::SendText(std::string_view text) { return WriteFrame(1, text); }
base::Error RelayConn::SendBinary(std::string_view data) { return WriteFrame(2, data); }
base::Error RelayConn::Ping(std::string_view payload) { return WriteFrame(9, payload); }

base::Error RelayConn::SendClose(int code) {
  // Two bytes, big-endian: 1000 becomes 0x03, 0xE8.
  std::string payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return WriteFrame(8, payload);
}

void RelayConn::Close() {
  // Cancelling first frees a Deliver waiting in Push, and closing conn_ ends Pump's read.
  // relayEnd_ sits under writeMu_, not joinMu_, so a forward blocked on a slow viewer does not
  // stall this.
  cancel_();
  static_cast<void>(conn_->Close());
  std::lock_guard lock(writeMu_);
  if (relayEnd_) static_cast<void>(relayEnd_->Close());
}

std::string RelayConn::HelloValue(const std::string& key) const {
  // Parses the hello again on every call.
  auto value = base::json::Parse(hello_);
  if (!value.ok() || !value->is_object() || !value->contains(key) || !(*value)[key].is_string()) return "";
  return (*value)[key].get<std::string>();
}

std::shared_ptr<net::Conn> RelayConn::Join() {
  auto [viewerEnd, relayEnd] = SocketPair();
  {
    std::lock_guard lock(writeMu_);
    // Under writeMu_ so that Close can find and close this end.
    relayEnd_ = relayEnd;
  }
  {
    std::lock_guard lock(joinMu_);
    joined_ = relayEnd;
    // Flushes what the pump queued before the join. A pump that already ended leaves a stream that
    // ends at once.
    ForwardQueuedLocked();
    if (pumpEnded_) static_cast<void>(joined_->Close());
  }
  // Viewer to agent: what the viewer writes, in messages of at most 32 KiB.
  tasks_.Go([this, relayEnd = relayEnd] {
    std::string buf(32768, '\0');
    for (;;) {
      auto n = relayEnd->Read({reinterpret_cast<uint8_t*>(buf.data()), buf.size()});
      if (!n.ok()) break;
      // A failed send ends the task without a close frame; only the viewer's end or a read error
      // leads to the close 1000.
      if (SendBinary(std::string_view(buf).substr(0, *n))) return;
    }
    static_cast<void>(SendClose(1000));
  });
  return viewerEnd;
}

void RelayConn::ForwardQueuedLocked() {
  // Runs only with joinMu_ held. A failed write stops the drain and leaves the rest queued.
  while (std::optional<std::string> queued = binaries_.TryPop()) {
    if (joined_->WriteString(*queued)) return;
  }
}

// Once joined, the pump itself writes each message to the viewer's stream,
// as a relay forwards it: no hand-over to another thread, so the benchmarks
// through this fake measure the agent rather than the fake.
base::Error RelayConn::Deliver(std::string& payload) {
  {
    std::lock_guard lock(joinMu_);
    // A viewer gone from the stream ends the forwarding, not the connection.
    if (joined_) {
      // The write error is dropped, so the pump keeps reading the agent.
      static_cast<void>(joined_->WriteString(payload));
      return {};
    }
  }
  // A copy is queued; Push waits for room in the 1024-slot queue, bounded by stop_, and an error
  // here makes Pump stop.
  KIV_RETURN_IF_ERROR(binaries_.Push(stop_, std::string(payload)));
  // A Join between the look above and the push found the queue empty.
  std::lock_guard lock(joinMu_);
  if (joined_) ForwardQueuedLocked();
  return {};
}

namespace {

std::optional<std::string> PopWithin(base::Queue<std::string>& queue, std::chrono::milliseconds timeout) {
  // Cancelling right after Pop releases the timer. A timeout or any Pop error gives nullopt.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), timeout);
  auto item = queue.Pop(ctx);
  cancel();
  if (!item.ok()) return std::nullopt;
  return std::move(*item);
}

}  // namespace

std::optional<std::string> RelayConn::NextText(std::chrono::milliseconds timeout) {
  return PopWithin(texts_, timeout);
}

std::optional<std::string> RelayConn::NextPong(std::chrono::milliseconds timeout) {
  return PopWithin(pongs_, timeout);
}

std::optional<std::string> RelayConn::NextBinary(std::chrono::milliseconds timeout) {
  return PopWithin(binaries_, timeout);
}

std::optional<int> RelayConn::NextClose(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), timeout);
  auto code = closes_.Pop(ctx);
  cancel();
  if (!code.ok()) return std::nullopt;
  return *code;
}

bool RelayConn::WaitEnded(std::chrono::milliseconds timeout) {
  // 0 means ended_ fired before the deadline.
  return base::Wait(ended_, base::After(base::SystemClock(), timeout)) == 0;
}

void RelayConn::Pump() {
  // An empty deadline replaces the 30-second one Serve set for the login, so a long session is not
  // cut.
  static_cast<void>(conn_->SetDeadline(net::Deadline{}));
  // frame lives across iterations, so messages of one size reuse its payload buffer.
  for (Frame frame; !ReadFrame(*conn_, frame);) {
    // TryPush does not wait, so texts and pongs never hold up the pump.
    if (frame.opcode == 1) texts_.TryPush(frame.payload);
    if (frame.opcode == 10) pongs_.TryPush(frame.payload);
    if (frame.opcode == 2 && Deliver(frame.payload)) break;
    if (frame.opcode == 8) {
      const std::string& p = frame.payload;
      // The code is p[0] << 8 | p[1], so {0x03, 0xE8} gives 1000. A payload shorter than two bytes
      // gives 1005. The first two bytes (none if empty) are echoed back before the pump stops.
      closes_.TryPush(p.size() >= 2 ? (static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]) : 1005);
      static_cast<void>(WriteFrame(8, p.substr(0, 2)));
      break;
    }
  }
  ended_.Set();
  // Closing the queues after ended_ wakes every Next* waiter.
  texts_.Close();
  pongs_.Close();
  binaries_.Close();
  closes_.Close();
  std::lock_guard lock(joinMu_);
  // Set under joinMu_ so that a later Join closes its stream at once.
  pumpEnded_ = true;
  // The agent's end of the data connection ends the viewer's stream.
  if (joined_) static_cast<void>(joined_->Close());
}

WebSocketPair::WebSocketPair() {
  auto [agentEnd, relayEnd] = SocketPair();
  // The relay side gets an empty hello; no login runs here.
  relay = std::make_shared<RelayConn>(relayEnd, "");
  tasks_.Go([relayEnd = relayEnd, side = relay] {
    auto request = ReadRequest(*relayEnd);
    // The task answers the upgrade with kiv-relay/2 and pumps, while this thread runs the agent's
    // handshake against it.
    if (!request.ok() || relayEnd->WriteString(UpgradeAnswer(*request, "kiv-relay/2"))) return;
    side->Pump();
  });
  net::WebSocketOptions options;
  options.host = "relay.example:4223";
  options.path = "/relay/v1";
  options.subprotocols = {"kiv-relay/2"};
  options.readBufferSize = 33792;
  options.writeBufferSize = 33792;
  auto ws = net::WebSocket::Handshake(agentEnd, options);
  // A failed handshake aborts the test process.
  if (!ws.ok()) std::abort();
  agent = std::move(*ws);
}

WebSocketPair::~WebSocketPair() {
  // Closing the relay side ends Pump, which lets the task finish for the Wait.
  relay->Close();
  if (agent) static_cast<void>(agent->Close());
  tasks_.Wait();
}

FakeRelay::FakeRelay(FakeRelayOptions options, std::optional<net::TlsCertificate> certificate)
    : certificate_(certificate ? std::move(*certificate)
                               : RelayCertificate(base::WallNow() - 1h, base::WallNow() + 24h)),
      options_(std::move(options)) {
  // Port 0 lets the system choose; endpoint reads the chosen port.
  listener_ = std::move(*net::ListenTcp("127.0.0.1:0"));
  tasks_.Go([this] { AcceptLoop(); });
}

FakeRelay::~FakeRelay() {
  // closing_ goes first so that a held login stops waiting. Closing the listener ends AcceptLoop,
  // and closing every accepted connection and live RelayConn frees the Serve tasks before the
  // Wait.
  closing_.Set();
  static_cast<void>(listener_->Close());
  {
    std::lock_guard lock(mu_);
    for (const auto& conn : open_) static_cast<void>(conn->Close());
    for (const auto& side : sides_) {
      if (auto live = side.lock()) live->Close();
    }
  }
  tasks_.Wait();
}

relay::Endpoint FakeRelay::endpoint() const { return {"127.0.0.1", listener_->Port(), PinOf(certificate_)}; }

void FakeRelay::SetOptions(FakeRelayOptions options) {
  std::lock_guard lock(mu_);
  options_ = std::move(options);
}

std::shared_ptr<RelayConn> FakeRelay::NextLogin(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), timeout);
  auto conn = logins_.Pop(ctx);
  cancel();
  // nullptr after the timeout.
  return conn.ok() ? *conn : nullptr;
}

std::shared_ptr<RelayConn> FakeRelay::NextData(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), timeout);
  auto conn = data_.Pop(ctx);
  cancel();
  return conn.ok() ? *conn : nullptr;
}

std::vector<std::string> FakeRelay::Hellos() const {
  std::lock_guard lock(mu_);
  return hellos_;
}

bool FakeRelay::WaitHellos(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Serve notifies helloCame_ after each hello is recorded.
  return helloCame_.wait_for(lock, timeout, [&] { return hellos_.size() >= count; });
}

int FakeRelay::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void FakeRelay::AcceptLoop() {
  for (;;) {
    auto conn = listener_->Accept();
    if (!conn.ok()) return;
    std::shared_ptr<net::Conn> tcp(std::move(*conn));
    {
      std::lock_guard lock(mu_);
      ++connections_;
      // Kept until destruction so the destructor can close it; entries are never removed.
      open_.push_back(tcp);
    }
    tasks_.Go([this, tcp] { Serve(tcp); });
  }
}

void FakeRelay::Serve(std::shared_ptr<net::Conn> tcp) {
  FakeRelayOptions o;
  {
    std::lock_guard lock(mu_);
    // Options are copied once per connection, so SetOptions affects only later connections.
    o = options_;
  }
  // No client certificate is asked for. Closer closes tls on every return from Serve.
  std::shared_ptr<net::Conn> tls = net::TlsConn::Server(tcp, net::TlsServerConfig{certificate_, {}, net::ClientAuth::kNone});
  // Whatever way the login ends, the agent sees the connection end.
  struct Closer {
    std::shared_ptr<net::Conn> conn;
    ~Closer() { static_cast<void>(conn->Close()); }
  } closer{tls};
  // 30 seconds bound the whole login; Pump clears it.
  static_cast<void>(tls->SetDeadline(net::After(30s)));
  auto req = ReadRequest(*tls);
  if (!req.ok()) return;
  // For example, status 403 with reason "Forbidden" sends "HTTP/1.1 403 Forbidden" with an empty
  // body, then the connection closes.
  if (o.status != 101) {
    static_cast<void>(tls->WriteString("HTTP/1.1 " + std::to_string(o.status) + " " + o.reason +
                                       "\r\nContent-Length: 0\r\n\r\n"));
    static_cast<void>(tls->Close());
    return;
  }
  if (tls->WriteString(UpgradeAnswer(*req, o.subprotocol))) return;

  auto hello = ReadFrame(*tls);
  if (!hello.ok()) return;
  {
    std::lock_guard lock(mu_);
    // The first frame is the hello. It is recorded before any check, so failed logins also count
    // in Hellos.
    hellos_.push_back(hello->payload);
  }
  helloCame_.notify_all();
  switch (o.challenge) {
    case Challenge::kCloseAfterHello:
      static_cast<void>(tls->Close());
      return;
    case Challenge::kSilent:
      // Reads until an error: the 30-second deadline or the agent closing.
      while (ReadFrame(*tls).ok()) {
      }
      return;
    case Challenge::kOkFirst:
      static_cast<void>(WriteServerFrame(*tls, 1, R"({"type":"ok"})"));
      return;
    case Challenge::kErrorFirst:
      static_cast<void>(WriteServerFrame(*tls, 1, R"({"type":"error","code":"busy","retry_after":5})"));
      return;
    case Challenge::kShortNonce:
    case Challenge::kNormal:
      break;
  }
  // kShortNonce sends 31 bytes where kNormal sends 32.
  net::Bytes nonce = net::RandomBytes(o.challenge == Challenge::kShortNonce ? 31 : 32);
  base::json::Writer challenge;
  challenge.BeginObject().Member("type", "challenge").Member("nonce", net::Base64Encode(nonce)).EndObject();
  if (WriteServerFrame(*tls, 1, challenge.str())) return;
  auto proof = ReadFrame(*tls);
  if (!proof.ok()) return;

  // The relay's judgement of the proof, from the hello it received.
  auto helloJSON = base::json::Parse(hello->payload);
  auto proofJSON = base::json::Parse(proof->payload);
  bool good = false;
  std::string fingerprint;
  if (helloJSON.ok() && proofJSON.ok() && helloJSON->contains("spki") && proofJSON->contains("signature")) {
    auto spki = net::Base64Decode((*helloJSON)["spki"].get<std::string>());
    auto sig = net::Base64Decode((*proofJSON)["signature"].get<std::string>());
    auto key = spki.ok() ? net::PublicKey::FromSpkiDer(*spki) : base::Result<net::PublicKey>(spki.error());
    if (key.ok() && sig.ok()) {
      good = key->VerifyDigest(Digest("127.0.0.1", hello->payload, nonce), *sig);
      fingerprint = net::Fingerprint(*spki);
    }
  }
  if (!good) {
    static_cast<void>(WriteServerFrame(*tls, 1, R"({"type":"error","code":"bad_proof"})"));
    return;
  }
  const std::string role = RoleOf(hello->payload);
  // Reply choice: the "ok", or o.reply when set. A data role takes dataReply or the "ok" and
  // ignores o.reply; a grant role takes grantReply when set. A non-empty o.fingerprint replaces
  // the key's own.
  std::string ok = OkReply(o, o.fingerprint.empty() ? fingerprint : o.fingerprint);
  std::string reply = o.reply.empty() ? ok : o.reply;
  if (role == "agent_data") reply = o.dataReply.empty() ? ok : o.dataReply;
  if (role == "agent_ai_grant" && o.grantReply) reply = o.grantReply(hello->payload);
  if (o.beforeReply) o.beforeReply(hello->payload);
  if (o.holdLogin && role != "agent_data" && role != "agent_ai_grant" &&
      base::Wait(*o.holdLogin, closing_) != 0) {
    return;
  }
  if (WriteServerFrame(*tls, 1, reply)) return;
  auto relayConn = std::make_shared<RelayConn>(tls, hello->payload);
  {
    std::lock_guard lock(mu_);
    // Held weakly so that the destructor closes live sides without keeping them alive.
    sides_.push_back(relayConn);
  }
  if (role == "agent_data") {
    // The ready message goes out before the connection is queued. Grant connections join neither
    // queue but are still pumped.
    if (!o.ready.empty() && WriteServerFrame(*tls, 1, o.ready)) return;
    data_.TryPush(std::shared_ptr<RelayConn>(relayConn));
  } else if (role != "agent_ai_grant") {
    logins_.TryPush(std::shared_ptr<RelayConn>(relayConn));
  }
  // Runs on this Serve task until the connection ends; Closer then closes tls.
  relayConn->Pump();
}

}  // namespace kiv::relaytest
