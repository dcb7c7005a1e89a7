/*
 * Implements the client side of a WebSocket over a Conn: the HTTP upgrade handshake, a frame
 * reader that rebuilds data messages while it answers pings and close frames, and a writer that
 * masks frames and batches them into few writes. Handshake builds the object, sends the request
 * and parses the answer through readBuf_, and any bytes past the answer's header stay there for
 * NextFrame. Reads go ReadMessage → NextFrame → ReadExact/Fill, with HandleControl and
 * ProtocolError answering through WriteControl; ReadFailed keeps the first read error for every
 * later read. Writes go WriteMessages or WriteControl → AppendFrame → SendFrames, where frameBusy_
 * lets one batch of frames onto the wire at a time, and writeErr_ keeps the first write failure,
 * or a sent close frame, for every later write.
 */
#include "net/websocket.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "base/gofmt.h"
#include "base/utf8.h"

namespace kiv::net {

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kFinalBit = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kContinuation = 0;
// RFC 6455 caps a control frame's payload at 125 bytes, so it always fits the 7-bit length form.
constexpr size_t kMaxControlPayload = 125;
// Opcode, length byte, 64-bit length, masking key.
constexpr size_t kMaxFrameHeader = 2 + 8 + 4;
// Cap on the handshake answer's header, and on how far ReadResponse grows readBuf_.
constexpr size_t kMaxResponseHeader = 64 * 1024;
// Floor on the read buffer, so a frame header plus a small control payload fit without growing it.
constexpr size_t kMinReadBuffer = 256;
// ReadMessage grows the message by at most this much per ReadExact, so a frame that claims a huge
// length does not allocate it all before its bytes arrive.
constexpr size_t kPayloadChunk = 64 * 1024;
// WriteMessages sends the frames built so far once they reach this size, so dataFrame_ stays near
// 128 KiB however long the data is.
constexpr size_t kWriteBatch = 128 * 1024;
// The deadline of the close and pong frames the reader answers with.
constexpr auto kReplyWait = 1s;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Opcodes 8 and above are control frames. NextFrame has already rejected unknown opcodes by the
// time this is called, so only close, ping and pong reach here as true.
bool IsControl(uint8_t opcode) { return opcode >= 8; }

// Sec-WebSocket-Accept the server must return for key: SHA-1 of the key followed by the fixed
// GUID, in Base64. Handshake compares it with the answer's field byte for byte.
std::string AcceptKey(const std::string& key) {
  std::string input = key + std::string(kAcceptGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return Base64Encode({digest, size});
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive compare for ASCII letters only; bytes outside A–Z must match exactly. Strings
// of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

// Strips only spaces and tabs, the blanks HTTP allows around field values and list items.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated field of that name lists token.
bool HasToken(const HandshakeResponse& resp, std::string_view name, std::string_view token) {
  for (const auto& [field, value] : resp.headers) {
    if (!EqualFold(field, name)) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (EqualFold(TrimBlanks(rest.substr(0, comma)), token)) return true;
      // The last item has no comma after it, so stop here instead of removing past the end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Close codes a peer may send: the listed codes from 1000 to 1013, and 3000–4999. 1005, 1006 and
// 1015 are left out because they must never appear in a frame.
bool ValidReceivedCloseCode(int code) {
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013:
      return true;
    default:
      return code >= 3000 && code <= 4999;
  }
}

base::Error MalformedResponse(std::string_view line) {
  return base::Error("malformed HTTP response " + base::gofmt::Quote(line));
}

// Parses the header block that HeaderEnd marked: a status line, then "name: value" lines up to the
// blank line. Lines may end in LF or CRLF. A field name is kept as sent and may repeat.
base::Result<HandshakeResponse> ParseResponse(std::string_view head) {
  HandshakeResponse resp;
  bool first = true;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      size_t space = line.find(' ');
      // The first line must start with "HTTP/" and contain a space; any other first line fails
      // with the line quoted.
      if (!line.starts_with("HTTP/") || space == std::string_view::npos) return MalformedResponse(line);
      std::string_view status = TrimBlanks(line.substr(space + 1));
      std::string_view code = status.substr(0, 3);
      // The status must start with exactly three digits, followed by nothing or by a space. "101
      // Switching Protocols" gives code "101"; "1010" and "10x" fail.
      if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          (status.size() > 3 && status[3] != ' ')) {
        return base::Error("malformed HTTP status code " + base::gofmt::Quote(code));
      }
      // Decimal from the three digits checked above: "403" gives 4·100 + 0·10 + 3 = 403.
      resp.statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      resp.status = std::string(status);
      continue;
    }
    // The blank line ends the header; anything after it is left to the frame reader.
    if (line.empty()) break;
    size_t colon = line.find(':');
    // A line with no colon, or one that starts with a colon, has no field name and fails.
    if (colon == std::string_view::npos || colon == 0) return MalformedResponse(line);
    resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return resp;
}

// Where the header of an answer ends (after its blank line), or npos.
size_t HeaderEnd(std::string_view data) {
  for (size_t nl = data.find('\n'); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
    if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
  }
  return std::string_view::npos;
}

// Built once and never destroyed, so every call returns the same error. It is typed as a
// CloseError with code 1006, so a stream that ends inside the WebSocket reads like an abnormal
// close.
base::Error UnexpectedEOF() {
  static const base::Error& err =
      *new base::Error(base::Error::Typed(CloseError{kCloseAbnormalClosure, "unexpected EOF"},
                                          CloseErrorText(kCloseAbnormalClosure, "unexpected EOF")));
  return err;
}

}  // namespace

// Eight bytes at a time: the mask costs next to nothing beside the copy it
// rides on.
void MaskInto(uint8_t* out, std::span<const uint8_t> payload, const Bytes& key) {
  uint8_t pattern[8];
  // The 4-byte key repeated twice gives the 8-byte pattern for the word loop. Because the loop
  // starts at offset 0, offset i in the payload lines up with key byte i & 3.
  for (int i = 0; i < 8; ++i) pattern[i] = key[static_cast<size_t>(i) & 3];
  uint64_t wide;
  std::memcpy(&wide, pattern, sizeof wide);
  size_t i = 0;
  for (; i + 8 <= payload.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, payload.data() + i, sizeof word);
    word ^= wide;
    std::memcpy(out + i, &word, sizeof word);
  }
  // Tail of fewer than 8 bytes, masked one byte at a time with the same key positions.
  for (; i < payload.size(); ++i) out[i] = payload[i] ^ key[i & 3];
}

// The parenthesised name is added only for codes listed here; any other code, such as 4000, shows
// the bare number.
std::string CloseErrorText(int code, std::string_view text) {
  std::string s = "websocket: close " + std::to_string(code);
  switch (code) {
    case 1000: s += " (normal)"; break;
    case 1001: s += " (going away)"; break;
    case 1002: s += " (protocol error)"; break;
    case 1003: s += " (unsupported data)"; break;
    case 1005: s += " (no status)"; break;
    case 1006: s += " (abnormal closure)"; break;
    case 1007: s += " (invalid payload data)"; break;
    case 1008: s += " (policy violation)"; break;
    case 1009: s += " (message too big)"; break;
    case 1010: s += " (mandatory extension missing)"; break;
    case 1011: s += " (internal server error)"; break;
    case 1015: s += " (TLS handshake error)"; break;
    default: break;
  }
  if (!text.empty()) {
    s += ": ";
    s += text;
  }
  return s;
}

// The code in network byte order, then the reason. 1000 gives the bytes 0x03 0xe8, because 1000 =
// 3·256 + 232.
Bytes FormatCloseMessage(int code, std::string_view text) {
  // 1005 means no status was received, so the frame carries no payload at all.
  if (code == kCloseNoStatusReceived) return {};
  Bytes out = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code & 0xff)};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Heap-allocated once and never freed, so every call returns the same sentinel object, even late
// in program shutdown.
const base::Error& ErrCloseSent() {
  static const base::Error& sentinel =
      *new base::Error(base::Error::Sentinel("websocket: close sent"));
  return sentinel;
}

const base::Error& ErrReadLimit() {
  static const base::Error& sentinel =
      *new base::Error(base::Error::Sentinel("websocket: read limit exceeded"));
  return sentinel;
}

const base::Error& ErrWriteTimeout() {
  static const base::Error& sentinel =
      *new base::Error(base::Error::WrapText(base::ErrTimeout(), "websocket: write timeout"));
  return sentinel;
}

std::string HandshakeResponse::Header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (EqualFold(field, name)) return value;
  }
  return "";
}

// Private: only Handshake builds a WebSocket. The write buffer is at least 1, so each frame in
// WriteMessages moves forward. The read buffer is at least kMinReadBuffer.
WebSocket::WebSocket(std::shared_ptr<Conn> conn, const WebSocketOptions& options)
    : conn_(std::move(conn)),
      writeBufferSize_(std::max<size_t>(options.writeBufferSize, 1)),
      readBuf_(std::max(options.readBufferSize, kMinReadBuffer)) {
  // A null handler installs the default pong answer.
  SetPingHandler(nullptr);
}

WebSocket::~WebSocket() = default;

// The deadline covers writing the request and reading the answer. It is cleared only after the
// checks pass, so on failure the connection keeps it.
base::Result<std::unique_ptr<WebSocket>> WebSocket::Handshake(std::shared_ptr<Conn> conn,
                                                              const WebSocketOptions& options) {
  bool bounded = options.handshakeTimeout > std::chrono::nanoseconds::zero();
  if (bounded) KIV_RETURN_IF_ERROR(conn->SetDeadline(After(options.handshakeTimeout)));
  // `new` is needed because the constructor is private, which rules out make_unique.
  std::unique_ptr<WebSocket> ws(new WebSocket(std::move(conn), options));
  // Fresh random 16-byte key in Base64; the answer must echo its AcceptKey.
  std::string key = Base64Encode(RandomBytes(16));
  KIV_RETURN_IF_ERROR(ws->SendUpgrade(options, key));
  KIV_ASSIGN_OR_RETURN(HandshakeResponse resp, ws->ReadResponse());
  if (resp.statusCode != 101 || !HasToken(resp, "Upgrade", "websocket") ||
      !HasToken(resp, "Connection", "upgrade") || resp.Header("Sec-WebSocket-Accept") != AcceptKey(key)) {
    // The parsed answer goes into the error, so a caller can read the status and fields of a
    // refused upgrade.
    return base::Error::Typed(std::move(resp), "websocket: bad handshake");
  }
  // "" when the server names no subprotocol.
  ws->subprotocol_ = resp.Header("Sec-WebSocket-Protocol");
  if (bounded) KIV_RETURN_IF_ERROR(ws->conn_->SetDeadline(Deadline{}));
  return ws;
}

base::Error WebSocket::SendUpgrade(const WebSocketOptions& options, const std::string& key) {
  std::string req = "GET " + options.path + " HTTP/1.1\r\n";
  req += "Host: " + options.host + "\r\n";
  req += "Upgrade: websocket\r\n";
  req += "Connection: Upgrade\r\n";
  req += "Sec-WebSocket-Key: " + key + "\r\n";
  req += "Sec-WebSocket-Version: 13\r\n";
  if (!options.subprotocols.empty()) {
    req += "Sec-WebSocket-Protocol: ";
    for (size_t i = 0; i < options.subprotocols.size(); ++i) {
      if (i > 0) req += ", ";
      req += options.subprotocols[i];
    }
    req += "\r\n";
  }
  req += "\r\n";
  return conn_->WriteString(req);
}

// Reads into readBuf_ until HeaderEnd finds the blank line. readPos_ then marks the first frame
// byte, and bytes already read past the header are not lost.
base::Result<HandshakeResponse> WebSocket::ReadResponse() {
  for (;;) {
    std::string_view got(reinterpret_cast<const char*>(readBuf_.data()), readEnd_);
    size_t end = HeaderEnd(got);
    if (end != std::string_view::npos) {
      readPos_ = end;
      return ParseResponse(got.substr(0, end));
    }
    // Checked before growing, so the buffer never grows past 64 KiB. With the 4096-byte default it
    // doubles 4096 → 8192 → … → 65536, then fails if the header is still open.
    if (readEnd_ >= kMaxResponseHeader) return base::Error("websocket: handshake response too large");
    if (readEnd_ == readBuf_.size()) readBuf_.resize(std::min(readBuf_.size() * 2, kMaxResponseHeader));
    base::Result<size_t> n = conn_->Read(std::span(readBuf_).subspan(readEnd_));
    if (!n.ok()) {
      // EOF after part of an answer is unexpected EOF. EOF before any byte is returned as the
      // connection reported it.
      if (n.error().Is(base::ErrEOF()) && readEnd_ > 0) return base::ErrUnexpectedEOF();
      return n.error();
    }
    readEnd_ += *n;
  }
}

void WebSocket::SetPingHandler(PingHandler handler) {
  if (handler) {
    pingHandler_ = std::move(handler);
    return;
  }
  // Default answer: a pong with the ping's payload, allowed kReplyWait to go out.
  pingHandler_ = [this](std::span<const uint8_t> payload) -> base::Error {
    base::Error err = WriteControl(WsType::kPong, payload, After(kReplyWait));
    // A pong that cannot go out because this side already sent close, or because the frame lock
    // stayed busy past its deadline, does not end reading. Any other write error does.
    if (!err || err.Is(ErrCloseSent()) || err.Is(base::ErrTimeout())) return {};
    return err;
  };
}

// Moves unread bytes to the front of readBuf_, or resets it when empty, then reads once into the
// free tail. EOF becomes the 1006 UnexpectedEOF error, because it arrived inside the WebSocket.
base::Error WebSocket::Fill() {
  if (readPos_ == readEnd_) {
    readPos_ = 0;
    readEnd_ = 0;
  } else if (readPos_ > 0) {
    std::memmove(readBuf_.data(), readBuf_.data() + readPos_, readEnd_ - readPos_);
    readEnd_ -= readPos_;
    readPos_ = 0;
  }
  base::Result<size_t> n = conn_->Read(std::span(readBuf_).subspan(readEnd_));
  if (!n.ok()) return n.error().Is(base::ErrEOF()) ? UnexpectedEOF() : n.error();
  readEnd_ += *n;
  return {};
}

// Copies buffered bytes first. Once the buffer is empty, a request at least as large as readBuf_
// is read straight into out; smaller ones refill the buffer. A frame's payload is therefore not
// copied twice.
base::Error WebSocket::ReadExact(uint8_t* out, size_t n) {
  while (n > 0) {
    size_t buffered = readEnd_ - readPos_;
    if (buffered > 0) {
      size_t take = std::min(buffered, n);
      std::memcpy(out, readBuf_.data() + readPos_, take);
      readPos_ += take;
      out += take;
      n -= take;
      continue;
    }
    if (n >= readBuf_.size()) {
      base::Result<size_t> got = conn_->Read({out, n});
      if (!got.ok()) return got.error().Is(base::ErrEOF()) ? UnexpectedEOF() : got.error();
      out += *got;
      n -= *got;
      continue;
    }
    KIV_RETURN_IF_ERROR(Fill());
  }
  return {};
}

// Sends close 1002 with what as the reason, then returns the same text as the read error. The
// close is best effort: a failure to send it is ignored.
base::Error WebSocket::ProtocolError(std::string_view what) {
  static_cast<void>(WriteControl(WsType::kClose, FormatCloseMessage(kCloseProtocolError, what), After(kReplyWait)));
  return base::Error("websocket: " + std::string(what));
}

// Reads a frame header and checks its rules. A data frame comes back with its payload still
// unread, for ReadMessage to read; a control frame has its payload read and handled here.
base::Result<WebSocket::Frame> WebSocket::NextFrame() {
  uint8_t head[2];
  KIV_RETURN_IF_ERROR(ReadExact(head, 2));
  Frame frame;
  frame.final = (head[0] & kFinalBit) != 0;
  frame.opcode = head[0] & 0x0f;
  bool masked = (head[1] & kMaskBit) != 0;
  frame.length = head[1] & 0x7f;
  // No extensions are negotiated, so any set reserved bit is a violation; 0x40 alone reports
  // "0x40".
  if (uint8_t rsv = head[0] & kReservedBits) {
    return ProtocolError(fmt::format("unexpected reserved bits 0x{:x}", rsv));
  }
  switch (frame.opcode) {
    case static_cast<uint8_t>(WsType::kClose):
    case static_cast<uint8_t>(WsType::kPing):
    case static_cast<uint8_t>(WsType::kPong):
      if (frame.length > kMaxControlPayload) return ProtocolError("control frame length > 125");
      if (!frame.final) return ProtocolError("control frame not final");
      break;
    case static_cast<uint8_t>(WsType::kText):
    case static_cast<uint8_t>(WsType::kBinary):
      // readFinal_ is true between messages. A new text or binary frame while a fragmented message
      // is still open is a violation, and a continuation frame with no open message is one too.
      if (!readFinal_) return ProtocolError("message start before final message frame");
      readFinal_ = frame.final;
      break;
    case kContinuation:
      if (readFinal_) return ProtocolError("continuation after final message frame");
      readFinal_ = frame.final;
      break;
    default:
      return ProtocolError("unknown opcode " + std::to_string(frame.opcode));
  }
  // 126 means a 16-bit length follows and 127 a 64-bit one, both most significant byte first. The
  // bytes 0x00 0x7e give 126.
  if (frame.length >= 126) {
    uint8_t ext[8];
    size_t size = frame.length == 126 ? 2 : 8;
    KIV_RETURN_IF_ERROR(ReadExact(ext, size));
    frame.length = 0;
    for (size_t i = 0; i < size; ++i) frame.length = (frame.length << 8) | ext[i];
    // A 64-bit length with its top bit set does not fit readLength_.
    if (frame.length > static_cast<uint64_t>(INT64_MAX)) return ErrReadLimit();
  }
  // A server must not mask its frames. The length bytes were already read, but reading ends here
  // anyway.
  if (masked) return ProtocolError("incorrect mask flag");
  if (!IsControl(frame.opcode)) {
    // Counts all frames of the current message, since ReadMessage resets readLength_ per message.
    // The limit is compared with the sum, and before any payload byte of this frame is read.
    readLength_ += static_cast<int64_t>(frame.length);
    // A negative total means the signed sum wrapped.
    if (readLength_ < 0) return ErrReadLimit();
    // Only a total above the limit fails. With a limit of 1000, a 1000-byte message passes; frames
    // of 600 and 401 bytes fail at the second header, 1001 > 1000.
    if (readLimit_ > 0 && readLength_ > readLimit_) {
      static_cast<void>(
          WriteControl(WsType::kClose, FormatCloseMessage(kCloseMessageTooBig, ""), After(kReplyWait)));
      return ErrReadLimit();
    }
    return frame;
  }
  // The control frame is returned only so ReadMessage can skip it; its payload is already
  // consumed.
  KIV_RETURN_IF_ERROR(HandleControl(frame));
  return frame;
}

// Reads the control payload, at most 125 bytes. A ping goes to pingHandler_, whose error ends
// reading. A pong is read and dropped. A close is answered and ends reading with a typed
// CloseError.
base::Error WebSocket::HandleControl(const Frame& frame) {
  Bytes payload(frame.length);
  KIV_RETURN_IF_ERROR(ReadExact(payload.data(), payload.size()));
  if (frame.opcode == static_cast<uint8_t>(WsType::kPing)) return pingHandler_(payload);
  if (frame.opcode != static_cast<uint8_t>(WsType::kClose)) return {};
  // A close frame with fewer than two payload bytes has no code and is reported as 1005.
  int code = kCloseNoStatusReceived;
  std::string text;
  if (payload.size() >= 2) {
    // Big-endian code: 0x03 0xe9 gives 3·256 + 233 = 1001.
    code = (payload[0] << 8) | payload[1];
    if (!ValidReceivedCloseCode(code)) return ProtocolError("invalid close code");
    text.assign(payload.begin() + 2, payload.end());
    if (!base::utf8::Valid(text)) return ProtocolError("invalid utf8 payload in close frame");
  }
  // The answer echoes the code without the reason. For 1005, FormatCloseMessage gives an empty
  // payload. It also marks this side as closed, so later writes fail with ErrCloseSent.
  static_cast<void>(WriteControl(WsType::kClose, FormatCloseMessage(code, ""), After(kReplyWait)));
  std::string errText = CloseErrorText(code, text);
  return base::Error::Typed(CloseError{code, std::move(text)}, std::move(errText));
}

// Keeps the error so that every later ReadMessage returns it unchanged.
base::Error WebSocket::ReadFailed(base::Error err) {
  readErr_ = err;
  return err;
}

// Reads frames until a final data frame, appending each payload and skipping the control frames
// handled in NextFrame. The message type comes from the first frame, since continuation frames
// carry opcode 0.
base::Result<WsMessage> WebSocket::ReadMessage() {
  if (readErr_) return readErr_;
  readLength_ = 0;
  WsMessage msg;
  bool started = false;
  for (;;) {
    base::Result<Frame> frame = NextFrame();
    if (!frame.ok()) return ReadFailed(frame.error());
    if (IsControl(frame->opcode)) continue;
    if (!started) {
      started = true;
      msg.type = static_cast<WsType>(frame->opcode);
    }
    for (uint64_t left = frame->length; left > 0;) {
      // Grows the message by at most 64 KiB before each read, so a long frame is stored as its
      // bytes arrive.
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, kPayloadChunk));
      size_t old = msg.data.size();
      msg.data.resize(old + chunk);
      if (base::Error err = ReadExact(msg.data.data() + old, chunk)) return ReadFailed(err);
      left -= chunk;
    }
    if (frame->final) return msg;
  }
}

base::Error WebSocket::SetWriteDeadline(Deadline deadline) {
  std::lock_guard lock(stateMu_);
  writeDeadline_ = deadline;
  return {};
}

base::Error WebSocket::WriteErr() {
  std::lock_guard lock(stateMu_);
  return writeErr_;
}

// Only the first error is kept; later ones are returned to their caller but do not replace it.
base::Error WebSocket::WriteFatal(base::Error err) {
  std::lock_guard lock(stateMu_);
  if (!writeErr_) writeErr_ = err;
  return err;
}

base::Error WebSocket::WriteMessage(WsType type, std::span<const uint8_t> data) {
  return WriteMessages(type, data, data.size());
}

// Cuts data into messages of at most limit bytes, and each message into frames of at most
// writeBufferSize_ bytes. Frames build up in dataFrame_ and go out once they reach kWriteBatch or
// the data ends. messageMu_ keeps the frames of different calls from mixing.
base::Error WebSocket::WriteMessages(WsType type, std::span<const uint8_t> data, size_t limit) {
  if (type != WsType::kText && type != WsType::kBinary) return base::Error("websocket: bad write message type");
  // A limit of 0 is treated as 1, so each message moves forward.
  limit = std::max<size_t>(limit, 1);
  std::lock_guard message(messageMu_);
  KIV_RETURN_IF_ERROR(WriteErr());
  // One frame of a message after another; the bulk case (messages of one
  // frame each, as large as the write buffer) goes out in a single write.
  dataFrame_.clear();
  size_t done = 0;
  do {
    // End of this message. With 80000 bytes and a limit of 40000, the first message ends at 40000
    // and the second at 80000.
    const size_t end = done + std::min(limit, data.size() - done);
    uint8_t opcode = static_cast<uint8_t>(type);
    do {
      // Frames of writeBufferSize_. 40000 bytes with a 33792-byte buffer go out as frame payloads
      // of 33792 and 6208. Empty data still makes one empty final frame, because both loops run
      // once.
      const size_t n = std::min(writeBufferSize_, end - done);
      const bool final = done + n == end;
      AppendFrame(dataFrame_, opcode, final, data.subspan(done, n));
      done += n;
      // Every frame after a message's first is a continuation frame.
      opcode = kContinuation;
      // With 32768-byte frames, each 8-byte header plus payload takes 32776 bytes, so four frames
      // (131104 bytes) pass 128 KiB and are sent together.
      if (dataFrame_.size() >= kWriteBatch || done == data.size()) {
        // The write deadline is read fresh before each send, so a SetWriteDeadline from another
        // thread applies from the next batch.
        Deadline deadline;
        {
          std::lock_guard lock(stateMu_);
          deadline = writeDeadline_;
        }
        KIV_RETURN_IF_ERROR(SendFrames(dataFrame_, deadline, false, false));
        dataFrame_.clear();
      }
    } while (done < end);
  } while (done < data.size());
  return {};
}

// Goes straight to the frame lock, without messageMu_, so a control frame can pass between the
// batches of a long message.
base::Error WebSocket::WriteControl(WsType type, std::span<const uint8_t> payload, Deadline deadline) {
  if (type != WsType::kClose && type != WsType::kPing && type != WsType::kPong) {
    return base::Error("websocket: bad write message type");
  }
  if (payload.size() > kMaxControlPayload) return base::Error("websocket: invalid control frame");
  Bytes frame;
  AppendFrame(frame, static_cast<uint8_t>(type), true, payload);
  return SendFrames(frame, deadline, true, type == WsType::kClose);
}

// Header: the opcode with the FIN bit; then the length in the 7-, 16- or 64-bit form, always with
// the mask bit set; then a fresh random 4-byte key. A 200-byte payload takes the 16-bit form, 1 +
// 1 + 2 + 4 = 8 header bytes.
void WebSocket::AppendFrame(Bytes& out, uint8_t opcode, bool final, std::span<const uint8_t> payload) {
  uint8_t header[kMaxFrameHeader];
  size_t headerSize = 0;
  header[headerSize++] = static_cast<uint8_t>(opcode | (final ? kFinalBit : 0));
  if (payload.size() <= 125) {
    header[headerSize++] = static_cast<uint8_t>(kMaskBit | payload.size());
  } else if (payload.size() <= 0xffff) {
    header[headerSize++] = kMaskBit | 126;
    header[headerSize++] = static_cast<uint8_t>(payload.size() >> 8);
    header[headerSize++] = static_cast<uint8_t>(payload.size() & 0xff);
  } else {
    header[headerSize++] = kMaskBit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) header[headerSize++] = static_cast<uint8_t>(payload.size() >> shift);
  }
  Bytes key = RandomBytes(4);
  std::memcpy(header + headerSize, key.data(), key.size());
  headerSize += key.size();
  // out keeps its capacity between writes, so the bulk case is neither
  // allocated nor zero-filled again: the masked copy is its only pass.
  const size_t at = out.size();
  out.resize(at + headerSize + payload.size());
  std::memcpy(out.data() + at, header, headerSize);
  MaskInto(out.data() + at + headerSize, payload, key);
}

// The first write failure is kept in writeErr_ and returned to this caller and every later writer.
// After a close frame goes out, ErrCloseSent is kept the same way.
base::Error WebSocket::SendFrames(const Bytes& frames, Deadline deadline, bool control, bool closing) {
  // Data frames wait for the lock without bound. A control frame waits only until its deadline and
  // then fails with ErrWriteTimeout.
  if (!LockFrame(control ? deadline : Deadline{})) return ErrWriteTimeout();
  // Checked under the frame lock, so no frame can follow a close frame or a failed write.
  base::Error err = WriteErr();
  if (!err) {
    // The result of setting the deadline is ignored; only the write's own error counts.
    static_cast<void>(conn_->SetWriteDeadline(deadline));
    err = conn_->Write(frames);
    if (err) {
      err = WriteFatal(err);
    } else if (closing) {
      static_cast<void>(WriteFatal(ErrCloseSent()));
    }
  }
  UnlockFrame();
  return err;
}

// Waits on frameFree_ until frameBusy_ is clear, then claims it. Deadline{} means wait without a
// bound.
bool WebSocket::LockFrame(Deadline deadline) {
  std::unique_lock lock(frameMu_);
  if (deadline == Deadline{}) {
    frameFree_.wait(lock, [this] { return !frameBusy_; });
  } else if (!frameFree_.wait_until(lock, deadline, [this] { return !frameBusy_; })) {
    return false;
  }
  frameBusy_ = true;
  return true;
}

void WebSocket::UnlockFrame() {
  {
    std::lock_guard lock(frameMu_);
    frameBusy_ = false;
  }
  // Notifies after releasing the mutex. notify_all wakes every waiter; the predicate lets only one
  // of them take the lock.
  frameFree_.notify_all();
}

}  // namespace kiv::net
