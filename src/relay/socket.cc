/*
 * Opens and speaks the relay's control connection. open builds pinned TLS settings with
 * RelayTlsConfig, dials TCP under a timeout context and passes the TLS connection to Exchange.
 * Exchange upgrades to a WebSocket, sends the hello, signs the relay's challenge through
 * challengeDigest and returns the reply. A context callback closes the connection if the timeout
 * or the caller ends first. readControl and ParseMessage decode incoming text into one Message and
 * turn a plain refusal into a typed Error.
 */
#include "relay/socket.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "net/tcp.h"

namespace kiv::relay {

namespace {

constexpr size_t kSocketBuffer = 33792;  // 32 KiB and 1 KiB
constexpr auto kValiditySlack = std::chrono::minutes(5);
// retry_after seconds beyond this would not fit a duration in nanoseconds.
constexpr int64_t kMaxRetry = int64_t{1} << 32;

base::Error InvalidJSON() { return base::Error("relay sent invalid JSON"); }

base::Error DecodeBytes(const base::json::Object& obj, std::string_view name, net::Bytes* out) {
  std::string text;
  KIV_RETURN_IF_ERROR(obj.Get(name, &text));
  auto bytes = net::Base64Decode(text);
  // A base64 failure returns its own error, which ParseMessage then replaces with the invalid-JSON
  // text.
  if (!bytes.ok()) return bytes.error();
  *out = std::move(*bytes);
  return {};
}

base::Error DecodeCAs(const base::json::Object& obj, std::vector<CA>* out) {
  const base::json::Json* list = obj.Find("cas");
  if (list == nullptr) return {};
  if (!list->is_array()) return InvalidJSON();
  for (const base::json::Json& item : *list) {
    // Each entry must be an object whose id and certificate decode; the first failure ends the
    // loop.
    KIV_ASSIGN_OR_RETURN(base::json::Object ca, base::json::Object::From(item));
    CA entry;
    KIV_RETURN_IF_ERROR(ca.Get("id", &entry.ID));
    KIV_RETURN_IF_ERROR(DecodeBytes(ca, "certificate", &entry.Certificate));
    out->push_back(std::move(entry));
  }
  return {};
}

base::Error DecodeMessage(const base::json::Json& value, Message* msg) {
  if (!value.is_object()) return InvalidJSON();
  KIV_ASSIGN_OR_RETURN(base::json::Object obj, base::json::Object::From(value));
  KIV_RETURN_IF_ERROR(obj.Get("type", &msg->Type));
  KIV_RETURN_IF_ERROR(obj.Get("code", &msg->Code));
  KIV_RETURN_IF_ERROR(obj.Get("retry_after", &msg->RetryAfter));
  KIV_RETURN_IF_ERROR(obj.Get("nonce", &msg->Nonce));
  KIV_RETURN_IF_ERROR(obj.Get("fingerprint", &msg->Fingerprint));
  KIV_RETURN_IF_ERROR(obj.Get("group_id", &msg->GroupID));
  KIV_RETURN_IF_ERROR(obj.Get("generation", &msg->Generation));
  KIV_RETURN_IF_ERROR(DecodeCAs(obj, &msg->CAs));
  KIV_RETURN_IF_ERROR(obj.Get("members", &msg->Members));
  KIV_RETURN_IF_ERROR(DecodeBytes(obj, "certificate", &msg->Certificate));
  KIV_RETURN_IF_ERROR(obj.Get("session", &msg->Session));
  KIV_RETURN_IF_ERROR(obj.Get("viewer", &msg->Viewer));
  const base::json::Json* agent = obj.Find("agent");
  // Only a non-empty string counts. An object or an empty value under agent leaves AgentNamed
  // false, and readControl uses that flag to tell a plain refusal from an agent-scoped error.
  msg->AgentNamed = agent != nullptr && agent->is_string() && !agent->get_ref<const std::string&>().empty();
  return obj.Get("kiv_id", &msg->KivID);
}

base::Error PeerCheckOf(const net::Bytes& pin, const std::vector<net::Certificate>& chain) {
  if (chain.empty()) return base::Error("relay certificate missing");
  const net::Certificate& leaf = chain.front();
  net::Sha256Digest got = net::Sha256(leaf.Der());
  // The pin is compared with the SHA-256 of the leaf's DER bytes, in constant time.
  if (!net::ConstantTimeEqual(got, pin)) return base::Error("relay certificate does not match the pin");
  net::WallTime now = base::WallNow();
  // Validity is widened by five minutes on each side, so a leaf that expires at 12:00 is still
  // taken at 12:04 local time.
  if (now < leaf.NotBefore() - kValiditySlack || now > leaf.NotAfter() + kValiditySlack) {
    return base::Error(
        "relay certificate is outside its validity period: if it is not out of date, this computer's clock is "
        "wrong");
  }
  return {};
}

// The steps of open from the upgrade on, on a connection that the caller
// closes when they fail.
base::Result<Opened> Exchange(const std::shared_ptr<net::Conn>& conn, const Endpoint& endpoint,
                              const Identity& identity, Hello hello, const Timings& timings) {
  net::WebSocketOptions options;
  options.host = endpoint.Address();
  options.path = "/relay/v1";
  options.subprotocols = {std::string(kRelayProtocol)};
  options.handshakeTimeout = timings.Open;
  options.readBufferSize = kSocketBuffer;
  options.writeBufferSize = kSocketBuffer;
  auto upgraded = net::WebSocket::Handshake(conn, options);
  if (!upgraded.ok()) {
    const net::HandshakeResponse* resp = upgraded.error().As<net::HandshakeResponse>();
    // A completed HTTP exchange with any status other than 101 is reported by its status line;
    // other handshake failures pass through unchanged.
    if (resp != nullptr && resp->statusCode != 101) return base::Error("relay answered " + resp->status);
    return upgraded.error();
  }
  std::shared_ptr<net::WebSocket> ws = std::move(*upgraded);
  if (ws->Subprotocol() != kRelayProtocol) return base::Error("relay did not accept the protocol");
  // The read limit and both deadlines are set before the first read, so a silent relay or an
  // oversized message fails within timings.Open.
  ws->SetReadLimit(kControlReadLimit);
  KIV_RETURN_IF_ERROR(ws->SetReadDeadline(net::After(timings.Open)));
  KIV_RETURN_IF_ERROR(ws->SetWriteDeadline(net::After(timings.Open)));

  hello.Type = "hello";
  hello.SPKI = net::Base64Encode(identity.SPKI);
  // The exact text is kept because challengeDigest hashes the hello bytes as they were sent.
  std::string helloJSON = hello.JSON();
  KIV_RETURN_IF_ERROR(ws->WriteText(helloJSON));

  KIV_ASSIGN_OR_RETURN(Message challenge, readControl(*ws));
  if (challenge.Type != "challenge") return base::Error("relay sent no challenge");
  auto nonce = net::Base64Decode(challenge.Nonce);
  // A nonce that is not base64, or not exactly 32 bytes, is refused before anything is signed.
  if (!nonce.ok() || nonce->size() != 32) return base::Error("relay sent an invalid challenge");

  // The digest binds the signature to endpoint.Host, this exact hello text and this nonce.
  net::Sha256Digest digest = challengeDigest(endpoint.Host, helloJSON, *nonce);
  KIV_ASSIGN_OR_RETURN(net::Bytes signature, identity.Signer.SignDigest(digest));
  base::json::Writer proof;
  proof.BeginObject().Member("signature", net::Base64Encode(signature)).Member("type", "proof").EndObject();
  KIV_RETURN_IF_ERROR(ws->WriteText(proof.str()));

  KIV_ASSIGN_OR_RETURN(Message reply, readControl(*ws));
  // The write deadline is cleared so that later writes take theirs from writeControl; checking the
  // reply's type is left to the caller.
  KIV_RETURN_IF_ERROR(ws->SetWriteDeadline(net::Deadline{}));
  return Opened{std::move(ws), std::move(reply)};
}

}  // namespace

base::Result<Identity> IdentityOf(const net::TlsCertificate& cert) {
  if (!cert.key || cert.chain.empty() || !cert.chain.front()) return base::Error("identity has no usable key");
  return Identity{cert.key, cert.chain.front().SpkiDer()};
}

std::string Hello::JSON() const {
  base::json::Writer w;
  w.BeginObject();
  w.MemberOmitEmpty("type", Type);
  w.MemberOmitEmpty("role", Role);
  w.MemberOmitEmpty("spki", SPKI);
  w.MemberOmitEmpty("enroll", Enroll);
  w.MemberOmitEmpty("name", Name);
  w.MemberOmitEmpty("session", Session);
  w.MemberOmitEmpty("channel", Channel);
  w.MemberOmitEmpty("attempt", Attempt);
  if (!TrustedEmails.empty()) w.ListMember("trusted_emails", &TrustedEmails);
  w.MemberOmitEmpty("viewer", Viewer);
  w.MemberOmitEmpty("account", Account);
  w.MemberOmitEmpty("revision", Revision);
  w.MemberOmitEmpty("lan", LAN);
  if (System) {
    w.Key("system");
    System->WriteJSON(w);
  }
  w.EndObject();
  return w.Take();
}

base::Result<Message> ParseMessage(std::string_view text) {
  auto value = base::json::Parse(text);
  if (!value.ok()) return InvalidJSON();
  Message msg;
  if (DecodeMessage(*value, &msg)) return InvalidJSON();
  return msg;
}

base::Result<net::TlsClientConfig> RelayTlsConfig(const Endpoint& endpoint) {
  auto pin = net::HexDecode(endpoint.Pin);
  // The pin is hex, so 64 hex digits make the required 32 bytes; a shorter or longer pin fails
  // here, before any dial.
  if (!pin.ok() || pin->size() != 32) return base::Error("a full relay certificate pin is required");
  net::TlsClientConfig config;
  config.serverName = endpoint.Host;
  // The decoded pin is captured by value, so the config does not depend on endpoint after this
  // returns.
  config.verifyPeer = [pin = *pin](const std::vector<net::Certificate>& chain) { return PeerCheckOf(pin, chain); };
  return config;
}

base::Result<Opened> open(const base::Context& ctx, const Endpoint& endpoint, const Identity& identity,
                          Hello hello, const Timings& timings, base::Clock& clock) {
  KIV_ASSIGN_OR_RETURN(net::TlsClientConfig config, RelayTlsConfig(endpoint));
  // One timeout context bounds the dial, TLS and the exchange together; cancel must run on every
  // path.
  auto [bounded, cancel] = base::WithTimeout(ctx, clock, timings.Open);
  auto tcp = net::DialTcp(bounded, endpoint.Address(), net::After(timings.Open));
  if (!tcp.ok()) {
    cancel();
    return tcp.error();
  }
  std::shared_ptr<net::Conn> conn = net::TlsConn::Client(std::shared_ptr<net::Conn>(std::move(*tcp)), config);
  // Exchange takes no context, so this callback, by closing the connection, is what cuts the
  // exchange short when bounded ends.
  base::StopFunc stop = base::AfterFunc(bounded, [conn] { static_cast<void>(conn->Close()); });
  base::Result<Opened> result = Exchange(conn, endpoint, identity, std::move(hello), timings);
  // When stop() reports false, the context has ended and its error is returned instead of
  // Exchange's result.
  bool stopped = stop();
  base::Error ended = bounded.Err();
  cancel();
  // Closing here also covers an Exchange failure while the context was still live, so a failed
  // open leaves the connection closed.
  if (!stopped || !result.ok()) {
    static_cast<void>(conn->Close());
    return !stopped ? ended : result.error();
  }
  return result;
}

base::Result<Message> readControl(net::WebSocket& ws) {
  KIV_ASSIGN_OR_RETURN(net::WsMessage raw, ws.ReadMessage());
  if (raw.type != net::WsType::kText) return base::Error("relay sent an unexpected message");
  KIV_ASSIGN_OR_RETURN(Message msg,
                       ParseMessage(std::string_view(reinterpret_cast<const char*>(raw.data.data()), raw.data.size())));
  // An error that names a session or an agent is returned as a message for the caller; only one
  // with neither becomes the typed refusal.
  if (msg.Type == "error" && msg.Session.empty() && !msg.AgentNamed) {
    // For example, a retry_after of 10^12 seconds is clamped to 2^32 seconds before conversion.
    return base::Error::Typed(Error{msg.Code, std::chrono::seconds(std::clamp<int64_t>(msg.RetryAfter, -kMaxRetry, kMaxRetry))}, "relay refused: " + msg.Code);
  }
  return msg;
}

base::Error writeControl(net::WebSocket& ws, std::string_view json, base::Duration timeout) {
  KIV_RETURN_IF_ERROR(ws.SetWriteDeadline(net::After(timeout)));
  return ws.WriteText(json);
}

net::Sha256Digest challengeDigest(std::string_view host, std::string_view hello, std::span<const uint8_t> nonce) {
  std::string input = std::string(kRelayProtocol) + "\n" + std::string(host) + "\n" +
                      net::Base64Encode(net::Sha256(net::AsBytes(hello))) + "\n";
  // The nonce is appended as raw bytes after the last newline, not encoded.
  input.append(nonce.begin(), nonce.end());
  return net::Sha256(net::AsBytes(input));
}

}  // namespace kiv::relay
