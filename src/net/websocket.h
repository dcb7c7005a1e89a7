#ifndef KIV_NET_WEBSOCKET_H_
#define KIV_NET_WEBSOCKET_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "net/conn.h"
#include "net/crypto.h"

namespace kiv::net {

// The opcodes of RFC 6455 that carry messages.
enum class WsType : uint8_t {
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

// Close codes the system names.
inline constexpr int kCloseNormalClosure = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseNoStatusReceived = 1005;
inline constexpr int kCloseAbnormalClosure = 1006;
inline constexpr int kCloseMessageTooBig = 1009;

// The typed detail of a read that ended because the peer sent a close frame
// (its code and reason) or because the stream ended inside the WebSocket
// (code 1006, "unexpected EOF"). Found with Error::As<CloseError>().
struct CloseError {
  int code = 0;
  std::string text;
};

// "websocket: close 1000 (normal)", "websocket: close 1001 (going away): bye",
// "websocket: close 4000".
std::string CloseErrorText(int code, std::string_view text);

// Copies payload to out XORed with the 4-byte masking key, eight bytes at a
// time; out may be payload itself.
void MaskInto(uint8_t* out, std::span<const uint8_t> payload, const Bytes& key);

// The payload of a close frame: the code in network order and the reason.
// The code 1005 (no status) gives an empty payload.
Bytes FormatCloseMessage(int code, std::string_view text);

// "websocket: close sent": a write after this side sent its close frame.
const base::Error& ErrCloseSent();

// "websocket: read limit exceeded": a message longer than SetReadLimit.
const base::Error& ErrReadLimit();

// "websocket: write timeout": a control frame could not start before its
// deadline. Is() also finds base::ErrTimeout() in it.
const base::Error& ErrWriteTimeout();

// The server's answer to the upgrade request. When the server did not
// upgrade the connection, Handshake fails with "websocket: bad handshake"
// carrying the answer (Error::As<HandshakeResponse>()).
struct HandshakeResponse {
  int statusCode = 0;
  // The status code and reason phrase, "403 Forbidden".
  std::string status;
  // Header fields in the order sent, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the field, matched without regard to case; "" when
  // absent.
  std::string Header(std::string_view name) const;
};

// How the client upgrades a connection.
struct WebSocketOptions {
  // The Host field: "host:port".
  std::string host;
  std::string path = "/";
  // Offered in Sec-WebSocket-Protocol, in this order; empty offers none.
  std::vector<std::string> subprotocols;
  // Bounds the upgrade (both deadlines of the connection, cleared after);
  // zero leaves the connection's deadlines as they are.
  std::chrono::nanoseconds handshakeTimeout{0};
  // The buffer incoming bytes are read through, and the largest frame
  // payload a message is cut into.
  size_t readBufferSize = 4096;
  size_t writeBufferSize = 4096;
};

// One data message.
struct WsMessage {
  WsType type = WsType::kBinary;
  Bytes data;
};

// The client side of an RFC 6455 WebSocket over any Conn (TLS as a rule),
// without extensions. Frames it sends are masked with a fresh random key.
//
// One thread reads (ReadMessage, which also runs the ping and close handling)
// while any number of threads write. Whole messages are serialised by a
// message lock; each frame goes out under a frame lock, which is all a
// control frame needs, so a pong can pass between the frames of a long
// message and waits for a stalled frame no longer than its own deadline.
//
// Deadlines: SetReadDeadline applies to the connection at once (also to a
// blocked read); SetWriteDeadline is remembered and applied to every later
// data frame. After a read fails, every later read fails the same way; after
// a write fails or a close frame was sent, every later write does.
class WebSocket {
 public:
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;
  ~WebSocket();

  // Sends the upgrade request over conn and checks the answer: status 101,
  // Upgrade "websocket", Connection "upgrade" and the Sec-WebSocket-Accept
  // of the key sent; otherwise "websocket: bad handshake" with the answer
  // as a HandshakeResponse. On failure conn stays open for the caller to
  // close. Bytes that follow the answer's header are kept and read as
  // frames. The request carries only Host, Upgrade, Connection,
  // Sec-WebSocket-Key, Sec-WebSocket-Version and, when subprotocols are
  // offered, Sec-WebSocket-Protocol. An answer header over 64 KiB fails.
  // Connection errors are returned unchanged.
  static base::Result<std::unique_ptr<WebSocket>> Handshake(std::shared_ptr<Conn> conn,
                                                            const WebSocketOptions& options);

  // The subprotocol the server named in its answer ("" for none).
  const std::string& Subprotocol() const { return subprotocol_; }

  // Reads the next text or binary message, answering pings and close frames
  // on the way. A close frame from the peer is answered with a close frame of
  // the same code (1 s deadline) and ends reading with a CloseError.
  // Protocol violations are answered with close 1002 and end reading with
  // "websocket: <what>".
  base::Result<WsMessage> ReadMessage();

  // Messages longer than limit bytes (0: no limit) end reading with
  // ErrReadLimit() after a close 1009 goes to the peer. Reader's thread.
  void SetReadLimit(int64_t limit) { readLimit_ = limit; }

  // Replaces the answer to pings (runs on the reading thread, with the
  // payload); an error it returns ends reading. The default answers with a
  // pong of the same payload, 1 s deadline, and ignores a timeout or
  // ErrCloseSent(). Set before reading starts.
  using PingHandler = std::function<base::Error(std::span<const uint8_t> payload)>;
  void SetPingHandler(PingHandler handler);

  // Writes a text or binary message in frames of at most writeBufferSize
  // payload bytes, each with the write deadline.
  base::Error WriteMessage(WsType type, std::span<const uint8_t> data);
  base::Error WriteText(std::string_view text) { return WriteMessage(WsType::kText, AsBytes(text)); }
  // Writes data as consecutive messages of at most limit bytes each, framed
  // as WriteMessage frames them. Frames go out together, 128 KiB or a little
  // more at a time: a burst of messages costs the connection one write, and
  // its peer one wake-up, instead of one each.
  base::Error WriteMessages(WsType type, std::span<const uint8_t> data, size_t limit);

  // Writes one close, ping or pong frame (payload at most 125 bytes) by
  // deadline (Deadline{}: none), which bounds the wait for the frame lock too.
  // A close frame makes every later write fail with ErrCloseSent().
  base::Error WriteControl(WsType type, std::span<const uint8_t> payload, Deadline deadline);

  base::Error SetReadDeadline(Deadline deadline) { return conn_->SetReadDeadline(deadline); }
  base::Error SetWriteDeadline(Deadline deadline);

  // Closes the connection without a close frame; wakes blocked calls.
  base::Error Close() { return conn_->Close(); }

  const std::shared_ptr<Conn>& NetConn() const { return conn_; }

 private:
  struct Frame {
    bool final = false;
    uint8_t opcode = 0;
    uint64_t length = 0;
  };

  WebSocket(std::shared_ptr<Conn> conn, const WebSocketOptions& options);

  base::Error SendUpgrade(const WebSocketOptions& options, const std::string& key);
  base::Result<HandshakeResponse> ReadResponse();

  base::Error Fill();
  base::Error ReadExact(uint8_t* out, size_t n);
  base::Result<Frame> NextFrame();
  base::Error HandleControl(const Frame& frame);
  base::Error ProtocolError(std::string_view what);
  base::Error ReadFailed(base::Error err);

  // Appends one masked frame to out.
  static void AppendFrame(Bytes& out, uint8_t opcode, bool final, std::span<const uint8_t> payload);
  // Writes whole frames under the frame lock; a control frame waits for the
  // lock no later than deadline. closing: the frames end with a close frame.
  base::Error SendFrames(const Bytes& frames, Deadline deadline, bool control, bool closing);
  base::Error WriteFatal(base::Error err);
  base::Error WriteErr();

  std::shared_ptr<Conn> conn_;
  std::string subprotocol_;
  const size_t writeBufferSize_;

  // Reading, on the one reading thread.
  Bytes readBuf_;
  size_t readPos_ = 0;
  size_t readEnd_ = 0;
  base::Error readErr_;
  bool readFinal_ = true;    // no message is half read
  int64_t readLength_ = 0;   // bytes of the message being read
  int64_t readLimit_ = 0;
  PingHandler pingHandler_;

  // Takes the frame lock, waiting no later than deadline (Deadline{}: no
  // bound); false when the deadline came first.
  bool LockFrame(Deadline deadline);
  void UnlockFrame();

  std::mutex messageMu_;          // whole data messages, in order, and dataFrame_
  // The frames of a data message are built in, kept between writes so that
  // bulk writes allocate nothing.
  Bytes dataFrame_;
  std::mutex frameMu_;            // guards frameBusy_: one frame on the wire at a time
  std::condition_variable frameFree_;
  bool frameBusy_ = false;
  std::mutex stateMu_;            // writeErr_ and writeDeadline_
  base::Error writeErr_;
  Deadline writeDeadline_{};
};

}  // namespace kiv::net

#endif  // KIV_NET_WEBSOCKET_H_
