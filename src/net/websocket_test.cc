/*
 * Tests the WebSocket client against two kinds of peer. A Boost.Beast server checks
 * interoperation: upgrade headers, echo at each length form, fragments with a ping between them,
 * close handshakes both ways, read limits, deadlines and Close. RawPeer writes raw bytes on TCP to
 * produce protocol violations, refused upgrades and answers that end early, and reads the client's
 * frames back to check masking, fragmentation and write batching. In each test the client's
 * blocking handshake runs on an async task while the peer answers on the test thread, since each
 * side waits for the other. A write-counting Conn and a pipe that stalls a frame cover batching
 * and the pong deadline.
 */
#include "net/websocket.h"

#include <openssl/evp.h>

// Asio's fences draw a ThreadSanitizer build warning; its sync calls used
// here are on one thread each.
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "net/pipe.h"
#include "net/tcp.h"

namespace kiv::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using BeastSocket = asio::ip::tcp::socket;
using BeastStream = websocket::stream<BeastSocket>;
using BeastRequest = http::request<http::string_body>;

// Payload bytes as a string, for readable comparisons.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Client options shared by the tests. With 33792-byte buffers, a 65536-byte message goes out as
// two frames and a 100000-byte one as three (33792, 33792, 32416).
WebSocketOptions Options(uint16_t port) {
  WebSocketOptions opts;
  opts.host = "127.0.0.1:" + std::to_string(port);
  opts.path = "/relay/v1";
  opts.subprotocols = {"kiv-relay/2"};
  opts.handshakeTimeout = 5s;
  opts.readBufferSize = 33792;
  opts.writeBufferSize = 33792;
  return opts;
}

// An independent WebSocket server: Boost.Beast on 127.0.0.1, serving one
// connection on its own thread with the session a test gives. The upgrade
// request is kept for the test to inspect.
class BeastServer {
 public:
  using Session = std::function<void(BeastStream& ws)>;

  // Binding to port 0 lets the system pick a free port. port_ is read right after the bind, so the
  // client can connect before the server thread reaches accept.
  explicit BeastServer(Session session, std::string subprotocol = "kiv-relay/2")
      : acceptor_(ioc_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        port_(acceptor_.local_endpoint().port()) {
    thread_ = std::thread([this, session = std::move(session), subprotocol = std::move(subprotocol)] {
      try {
        BeastSocket socket(ioc_);
        acceptor_.accept(socket);
        beast::flat_buffer buffer;
        // The request is read here instead of inside accept, so the test can inspect it after
        // Join.
        http::read(socket, buffer, request_);
        BeastStream ws(std::move(socket));
        if (!subprotocol.empty()) {
          // The server names the given subprotocol in its answer; an empty one leaves the field
          // out.
          ws.set_option(websocket::stream_base::decorator([subprotocol](websocket::response_type& res) {
            res.set(http::field::sec_websocket_protocol, subprotocol);
          }));
        }
        ws.accept(request_);
        session(ws);
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
    });
  }
  // Joins, so the thread never outlives request_ and failure_.
  ~BeastServer() { Join(); }

  // Waits for the session to end; what it threw, if anything.
  std::string Join() {
    if (thread_.joinable()) thread_.join();
    return failure_;
  }

  uint16_t port() const { return port_; }
  const BeastRequest& request() const { return request_; }

 private:
  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_;
  BeastRequest request_;
  std::string failure_;
  std::thread thread_;
};

// Dials, then runs the handshake. Failures are recorded as test failures and give nullptr, which
// the tests check with ASSERT_TRUE.
std::unique_ptr<WebSocket> Connect(uint16_t port, const WebSocketOptions& opts) {
  auto tcp = DialTcp("127.0.0.1:" + std::to_string(port), After(5s));
  EXPECT_TRUE(tcp.ok());
  if (!tcp.ok()) return nullptr;
  auto ws = WebSocket::Handshake(std::shared_ptr<Conn>(std::move(*tcp)), opts);
  EXPECT_TRUE(ws.ok()) << ws.error().Text();
  if (!ws.ok()) return nullptr;
  return std::move(*ws);
}

std::string BeastRead(BeastStream& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

TEST(WebSocket, UpgradeSendsOnlyTheAllowedHeaders) {
  BeastServer server([](BeastStream& ws) { ws.write(asio::buffer(std::string("hi"))); });
  auto ws = Connect(server.port(), Options(server.port()));
  ASSERT_TRUE(ws);
  auto msg = ws->ReadMessage();
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(Text(msg->data), "hi");
  EXPECT_EQ(ws->Subprotocol(), "kiv-relay/2");
  ASSERT_EQ(server.Join(), "");

  const BeastRequest& req = server.request();
  EXPECT_EQ(req.method(), http::verb::get);
  EXPECT_EQ(req.target(), "/relay/v1");
  EXPECT_EQ(req[http::field::host], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(req[http::field::sec_websocket_protocol], "kiv-relay/2");
  std::set<std::string> names;
  // Names are collected as a set: order does not matter, but any extra or missing field does.
  for (const auto& field : req) names.insert(std::string(field.name_string()));
  EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                          "Sec-WebSocket-Version", "Sec-WebSocket-Protocol"}));
}

// The server echoes each message with its type until a read fails, which happens once the client
// closes the connection.
TEST(WebSocket, EchoesMessagesAcrossTheLengthForms) {
  BeastServer server([](BeastStream& ws) {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      ws.read(buffer, ec);
      if (ec) return;
      ws.text(ws.got_text());
      ws.write(buffer.data());
    }
  });
  auto ws = Connect(server.port(), Options(server.port()));
  ASSERT_TRUE(ws);
  // 100000 bytes go out as several frames of at most 33792 bytes.
  for (size_t size : {0, 1, 125, 126, 65535, 65536, 100000}) {
    for (WsType type : {WsType::kText, WsType::kBinary}) {
      Bytes data(size);
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>('a' + i % 26);
      ASSERT_FALSE(ws->WriteMessage(type, data));
      auto msg = ws->ReadMessage();
      ASSERT_TRUE(msg.ok()) << size << ": " << msg.error().Text();
      EXPECT_EQ(msg->type, type) << size;
      EXPECT_EQ(msg->data, data) << size;
    }
  }
  ASSERT_FALSE(ws->Close());
  EXPECT_EQ(server.Join(), "");
}

// The server sends three fragments of one binary message, with a ping after the first. The client
// must answer the ping while the message is still open.
TEST(WebSocket, ReassemblesFragmentsAndAnswersAPingBetweenThem) {
  std::promise<std::string> pong;
  BeastServer server([&](BeastStream& ws) {
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
      // Runs when Beast reads the pong, while it waits for "done".
      if (kind == websocket::frame_type::pong) pong.set_value(std::string(payload));
    });
    ws.binary(true);
    ws.write_some(false, asio::buffer(std::string("first,")));
    ws.ping(websocket::ping_data("are you there"));
    ws.write_some(false, asio::buffer(std::string("second,")));
    ws.write_some(true, asio::buffer(std::string("third")));
    EXPECT_EQ(BeastRead(ws), "done");
  });
  auto ws = Connect(server.port(), Options(server.port()));
  ASSERT_TRUE(ws);
  auto msg = ws->ReadMessage();
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(msg->type, WsType::kBinary);
  EXPECT_EQ(Text(msg->data), "first,second,third");
  ASSERT_FALSE(ws->WriteText("done"));
  ASSERT_EQ(server.Join(), "");
  auto got = pong.get_future();
  // The pong went out during ReadMessage, before "done", so after Join the promise must already
  // hold its value.
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(got.get(), "are you there");
}

// The handler is set before ReadMessage, as SetPingHandler requires. Its error, not a pong, ends
// the read.
TEST(WebSocket, PingHandlerReplacesTheDefaultAnswer) {
  BeastServer server([](BeastStream& ws) {
    ws.ping(websocket::ping_data("p"));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
  });
  auto ws = Connect(server.port(), Options(server.port()));
  ASSERT_TRUE(ws);
  std::string seen;
  ws->SetPingHandler([&](std::span<const uint8_t> payload) {
    seen.assign(payload.begin(), payload.end());
    return base::Error("handler refused");
  });
  auto msg = ws->ReadMessage();
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().Text(), "handler refused");
  EXPECT_EQ(seen, "p");
  ASSERT_FALSE(ws->Close());
}

TEST(WebSocket, ServerCloseIsAnsweredAndEndsReading) {
  // Starts as an error, so the check after Join fails unless Beast's close actually completed
  // cleanly.
  beast::error_code closeResult = websocket::error::closed;
  BeastServer server([&](BeastStream& ws) { ws.close(websocket::close_reason(websocket::close_code::going_away, "bye"), closeResult); });
  auto ws = Connect(server.port(), Options(server.port()));
  ASSERT_TRUE(ws);
  auto msg = ws->ReadMessage();
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().Text(), "websocket: close 1001 (going away): bye");
  const CloseError* close = msg.error().As<CloseError>();
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->code, 1001);
  EXPECT_EQ(close->text, "bye");
  // Answering the server's close marked this side as closed, so data writes now fail.
  EXPECT_TRUE(ws->WriteText("late").Is(ErrCloseSent()));
  auto again = ws->ReadMessage();
  ASSERT_FALSE(again.ok());
  // A second read returns the same error, with no new read on the connection.
  EXPECT_EQ(again.error(), msg.error());
  // Beast's server waits for the end of the TCP stream before its close
  // returns, and returns cleanly only once our close frame came back.
  ASSERT_FALSE(ws->Close());
  ASSERT_EQ(server.Join(), "");
  EXPECT_FALSE(closeResult) << closeResult.message();
}

// The client sends close first. Every later write, control frames included, fails, and the
// server's answering close frame ends the client's read.
TEST(WebSocket, ClientCloseHandshake) {
  int code = 0;
  BeastServer server([&](BeastStream& ws) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    code = ws.reason().code;
  });
  auto ws = Connect(server.port(), Options(server.port()));
  ASSERT_TRUE(ws);
  ASSERT_FALSE(ws->WriteControl(WsType::kClose, FormatCloseMessage(kCloseNormalClosure, ""), After(1s)));
  EXPECT_TRUE(ws->WriteText("after close").Is(ErrCloseSent()));
  EXPECT_TRUE(ws->WriteControl(WsType::kPing, {}, After(1s)).Is(ErrCloseSent()));
  auto msg = ws->ReadMessage();
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().Text(), "websocket: close 1000 (normal)");
  ASSERT_FALSE(ws->Close());
  ASSERT_EQ(server.Join(), "");
  EXPECT_EQ(code, 1000);
}

// The first message is exactly at the limit and passes. The second arrives in frames of 600 and
// 401 bytes and fails once the total reaches 1001; the server then sees close 1009.
TEST(WebSocket, ReadLimitCountsTheWholeMessageAndSends1009) {
  int code = 0;
  BeastServer server([&](BeastStream& ws) {
    ws.write(asio::buffer(std::string(1000, 'x')));
    ws.write_some(false, asio::buffer(std::string(600, 'y')));
    ws.write_some(true, asio::buffer(std::string(401, 'y')));
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    EXPECT_TRUE(ec);
    code = ws.reason().code;
  });
  auto ws = Connect(server.port(), Options(server.port()));
  ASSERT_TRUE(ws);
  ws->SetReadLimit(1000);
  auto first = ws->ReadMessage();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->data.size(), 1000u);
  auto second = ws->ReadMessage();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrReadLimit())) << second.error().Text();
  ASSERT_FALSE(ws->Close());
  ASSERT_EQ(server.Join(), "");
  EXPECT_EQ(code, kCloseMessageTooBig);
}

// The server sends nothing, so the read blocks until the deadline set from another thread reaches
// it through the connection.
TEST(WebSocket, ReadDeadlinesApplyToABlockedReadAndTheFailureSticks) {
  std::promise<void> finish;
  BeastServer server([&](BeastStream&) { finish.get_future().wait(); });
  auto ws = Connect(server.port(), Options(server.port()));
  ASSERT_TRUE(ws);
  auto reading = std::async(std::launch::async, [&] { return ws->ReadMessage(); });
  EXPECT_EQ(reading.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(ws->SetReadDeadline(After(20ms)));
  auto msg = reading.get();
  ASSERT_FALSE(msg.ok());
  EXPECT_TRUE(msg.error().Is(base::ErrTimeout())) << msg.error().Text();
  // Clearing the deadline does not clear the read error that was kept.
  ASSERT_FALSE(ws->SetReadDeadline(Deadline{}));
  auto again = ws->ReadMessage();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), msg.error());
  finish.set_value();
  ASSERT_FALSE(ws->Close());
}

// Close from another thread must end a read that waits on a silent server, with the connection's
// closed error.
TEST(WebSocket, CloseWakesABlockedRead) {
  std::promise<void> finish;
  BeastServer server([&](BeastStream&) { finish.get_future().wait(); });
  auto ws = Connect(server.port(), Options(server.port()));
  ASSERT_TRUE(ws);
  auto reading = std::async(std::launch::async, [&] { return ws->ReadMessage(); });
  EXPECT_EQ(reading.wait_for(30ms), std::future_status::timeout);
  ASSERT_FALSE(ws->Close());
  auto msg = reading.get();
  ASSERT_FALSE(msg.ok());
  EXPECT_TRUE(msg.error().Is(base::ErrClosed())) << msg.error().Text();
  finish.set_value();
}

// With an empty subprotocol the server adds no Sec-WebSocket-Protocol field, so the client reports
// "".
TEST(WebSocket, NoSubprotocolInTheAnswer) {
  BeastServer server([](BeastStream&) {}, "");
  auto ws = Connect(server.port(), Options(server.port()));
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->Subprotocol(), "");
}

// The server side of a hand-made peer: raw bytes on a TCP connection, for
// answers and frames that a real server would not send.
struct RawFrame {
  bool final = false;
  uint8_t opcode = 0;
  bool masked = false;
  Bytes key;
  Bytes payload;  // unmasked
};

// Computes the accept value from the request's own key line, apart from the client's code; "" when
// the request has no key.
std::string AcceptFor(std::string_view request) {
  std::string_view marker = "Sec-WebSocket-Key: ";
  size_t at = request.find(marker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = request.substr(at + marker.size());
  std::string input = std::string(rest.substr(0, rest.find("\r\n"))) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
  return Base64Encode({digest, size});
}

class RawPeer {
 public:
  RawPeer() {
    auto listener = ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(listener.ok());
    listener_ = std::move(*listener);
  }

  uint16_t port() const { return listener_->Port(); }

  // Accepts the client and reads its upgrade request.
  std::string AcceptRequest() {
    // Reads one byte at a time and stops at the first blank line, so no byte after the request is
    // consumed. The 5-second deadline keeps a broken client from hanging the test.
    auto conn = listener_->Accept();
    EXPECT_TRUE(conn.ok());
    conn_ = std::move(*conn);
    EXPECT_FALSE(conn_->SetDeadline(After(5s)));
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      uint8_t c;
      if (ReadFull(*conn_, {&c, 1})) break;
      req.push_back(static_cast<char>(c));
    }
    return req;
  }

  // extra goes after the header in the same write, to test bytes that arrive together with the
  // answer.
  std::string Upgrade(std::string_view request, std::string_view extra = "") {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + AcceptFor(request) + "\r\nSec-WebSocket-Protocol: kiv-relay/2\r\n\r\n" +
           std::string(extra);
  }

  void Send(std::string_view bytes) { EXPECT_FALSE(conn_->WriteString(bytes)); }

  // Parses one frame the client sent: header, extended length, key if masked, then the payload
  // unmasked with key byte i & 3.
  RawFrame ReadFrame() {
    RawFrame f;
    uint8_t head[2] = {0, 0};
    EXPECT_FALSE(ReadFull(*conn_, head));
    f.final = head[0] & 0x80;
    f.opcode = head[0] & 0x0f;
    f.masked = head[1] & 0x80;
    uint64_t len = head[1] & 0x7f;
    if (len >= 126) {
      Bytes ext(len == 126 ? 2 : 8);
      EXPECT_FALSE(ReadFull(*conn_, ext));
      len = 0;
      for (uint8_t b : ext) len = (len << 8) | b;
    }
    if (f.masked) {
      f.key.resize(4);
      EXPECT_FALSE(ReadFull(*conn_, f.key));
    }
    f.payload.resize(len);
    EXPECT_FALSE(ReadFull(*conn_, f.payload));
    for (size_t i = 0; f.masked && i < len; ++i) f.payload[i] ^= f.key[i & 3];
    return f;
  }

  void CloseConn() { static_cast<void>(conn_->Close()); }

 private:
  std::unique_ptr<TcpListener> listener_;
  std::unique_ptr<Conn> conn_;
};

// Client and raw peer, connected and upgraded; the peer's answer may carry
// extra bytes after its header.
struct RawPair {
  RawPeer peer;
  std::unique_ptr<WebSocket> ws;

  // The handshake runs on an async task because Connect blocks until the peer answers, and the
  // peer answers on this thread.
  explicit RawPair(std::string_view extra = "", size_t writeBufferSize = 33792) {
    auto client = std::async(std::launch::async, [&] {
      WebSocketOptions opts = Options(peer.port());
      opts.writeBufferSize = writeBufferSize;
      return Connect(peer.port(), opts);
    });
    std::string req = peer.AcceptRequest();
    peer.Send(peer.Upgrade(req, extra));
    ws = client.get();
  }
};

// The frame that arrives with the answer is left in the read buffer by ReadResponse and read as
// the first message.
TEST(WebSocket, BytesAfterTheAnswerAreReadAsFrames) {
  RawPair pair(std::string("\x81\x05" "early", 7));
  ASSERT_TRUE(pair.ws);
  auto msg = pair.ws->ReadMessage();
  ASSERT_TRUE(msg.ok()) << msg.error().Text();
  EXPECT_EQ(msg->type, WsType::kText);
  EXPECT_EQ(Text(msg->data), "early");
}

// A 10-byte write buffer splits 25 bytes into frames of 10, 10 and 5. The first has opcode 1 and
// the rest are continuations; only the last is final.
TEST(WebSocket, EveryFrameIsMaskedAndLongMessagesAreFragmented) {
  RawPair pair("", 10);
  ASSERT_TRUE(pair.ws);
  std::string text = "abcdefghijklmnopqrstuvwxy";  // 25 bytes: frames of 10, 10, 5
  ASSERT_FALSE(pair.ws->WriteText(text));
  struct Want {
    bool final;
    uint8_t opcode;
    std::string payload;
  } wants[] = {{false, 1, "abcdefghij"}, {false, 0, "klmnopqrst"}, {true, 0, "uvwxy"}};
  std::set<Bytes> keys;
  for (const Want& want : wants) {
    RawFrame f = pair.peer.ReadFrame();
    EXPECT_EQ(f.final, want.final);
    EXPECT_EQ(f.opcode, want.opcode);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(Text(f.payload), want.payload);
    keys.insert(f.key);
  }
  ASSERT_FALSE(pair.ws->WriteControl(WsType::kPong, AsBytes("pp"), After(1s)));
  RawFrame pong = pair.peer.ReadFrame();
  EXPECT_TRUE(pong.final);
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(Text(pong.payload), "pp");
  keys.insert(pong.key);
  // Four frames with four distinct keys: a key is drawn for each frame.
  EXPECT_EQ(keys.size(), 4u) << "mask keys repeat";
}

// A connection that counts the writes it passes on.
class CountingConn final : public Conn {
 public:
  // Passes every call through and counts the Write calls, which shows how many writes a
  // WriteMessages call costs.
  explicit CountingConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override {
    writes++;
    return inner_->Write(data);
  }
  base::Error Close() override { return inner_->Close(); }
  base::Error SetReadDeadline(Deadline deadline) override { return inner_->SetReadDeadline(deadline); }
  base::Error SetWriteDeadline(Deadline deadline) override { return inner_->SetWriteDeadline(deadline); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

  std::atomic<int> writes{0};

 private:
  std::unique_ptr<Conn> inner_;
};

TEST(WebSocket, WriteMessagesFramesEachMessageAndWritesBurstsAtOnce) {
  RawPeer peer;
  std::shared_ptr<CountingConn> counting;
  auto client = std::async(std::launch::async, [&] {
    auto tcp = DialTcp("127.0.0.1:" + std::to_string(peer.port()), After(5s));
    if (!tcp.ok()) return base::Result<std::unique_ptr<WebSocket>>(tcp.error());
    // The handshake runs on the wrapper, so later writes are counted too.
    counting = std::make_shared<CountingConn>(std::move(*tcp));
    return WebSocket::Handshake(counting, Options(peer.port()));
  });
  std::string req = peer.AcceptRequest();
  peer.Send(peer.Upgrade(req));
  auto ws = client.get();
  ASSERT_TRUE(ws.ok()) << ws.error().Text();

  struct Case {
    const char* name;
    size_t size;
    size_t limit;
    int writes;  // to the connection
    // A new message starts at each frame with opcode 2; the frame before it, and the last frame,
    // must be final.
    std::vector<std::pair<uint8_t, size_t>> frames;  // opcode and payload size; a 2 starts a message
  } cases[] = {
      // A TLS flush of 64 KiB through a relay: two full messages and a tail.
      {"one burst", 65624, 32768, 1, {{2, 32768}, {2, 32768}, {2, 88}}},
      // Past 128 KiB the frames go out in parts, so the buffer stays bounded.
      {"bounded", 300000, 32768, 3, {{2, 32768}, {2, 32768}, {2, 32768}, {2, 32768}, {2, 32768},
                                     {2, 32768}, {2, 32768}, {2, 32768}, {2, 32768}, {2, 5088}}},
      // A message longer than the write buffer is fragmented as WriteMessage does.
      {"fragmented", 80000, 40000, 1, {{2, 33792}, {0, 6208}, {2, 33792}, {0, 6208}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(c.size);
    // The pattern changes along the data, so lost, repeated or reordered bytes show in the final
    // comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const int before = counting->writes;
    ASSERT_FALSE((*ws)->WriteMessages(WsType::kBinary, data, c.limit));
    // The handshake's own write was counted before, so only this call's writes are compared.
    EXPECT_EQ(counting->writes - before, c.writes);
    Bytes got;
    for (size_t i = 0; i < c.frames.size(); i++) {
      RawFrame f = peer.ReadFrame();
      EXPECT_EQ(f.opcode, c.frames[i].first) << "frame " << i;
      EXPECT_EQ(f.payload.size(), c.frames[i].second) << "frame " << i;
      const bool lastOfMessage = i + 1 == c.frames.size() || c.frames[i + 1].first == 2;
      EXPECT_EQ(f.final, lastOfMessage) << "frame " << i;
      EXPECT_TRUE(f.masked);
      got.insert(got.end(), f.payload.begin(), f.payload.end());
    }
    EXPECT_TRUE(got == data) << "the messages do not carry the data in order";
  }
}

// Each case sends its bytes right after the upgrade answer on a fresh pair. The client must fail
// the read with the case's error and send a close frame with code 1002 and the same text, without
// "websocket: ", as its reason.
TEST(WebSocket, ProtocolViolationsEndReadingWithClose1002) {
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {std::string("\x81\x82" "kkkkab", 8), "websocket: incorrect mask flag"},
      {std::string("\xc1\x00", 2), "websocket: unexpected reserved bits 0x40"},
      {std::string("\x89\x7e\x00\x7e", 4), "websocket: control frame length > 125"},
      {std::string("\x09\x00", 2), "websocket: control frame not final"},
      {std::string("\x80\x00", 2), "websocket: continuation after final message frame"},
      {std::string("\x01\x01" "a\x81\x01" "b", 6), "websocket: message start before final message frame"},
      {std::string("\x83\x00", 2), "websocket: unknown opcode 3"},
      {std::string("\x88\x02\x03\xe7", 4), "websocket: invalid close code"},
      {std::string("\x88\x04\x03\xe8\xff\xfe", 6), "websocket: invalid utf8 payload in close frame"},
  };
  for (const Case& c : cases) {
    RawPair pair(c.bytes);
    ASSERT_TRUE(pair.ws);
    auto msg = pair.ws->ReadMessage();
    ASSERT_FALSE(msg.ok()) << c.error;
    EXPECT_EQ(msg.error().Text(), c.error);
    RawFrame close = pair.peer.ReadFrame();
    EXPECT_EQ(close.opcode, 8) << c.error;
    ASSERT_GE(close.payload.size(), 2u);
    EXPECT_EQ((close.payload[0] << 8) | close.payload[1], kCloseProtocolError) << c.error;
    // The close reason plus the error's prefix must give the read error exactly.
    EXPECT_EQ("websocket: " + Text(Bytes(close.payload.begin() + 2, close.payload.end())), c.error);
  }
}

// Whether the peer sent no frame bytes or only part of a frame, a connection closed by the peer
// must read as close 1006.
TEST(WebSocket, StreamEndInsideTheWebSocketIsAbnormalClosure) {
  for (std::string early : {std::string(), std::string("\x81\x05" "ab", 4)}) {
    RawPair pair(early);
    ASSERT_TRUE(pair.ws);
    pair.peer.CloseConn();
    auto msg = pair.ws->ReadMessage();
    ASSERT_FALSE(msg.ok());
    EXPECT_EQ(msg.error().Text(), "websocket: close 1006 (abnormal closure): unexpected EOF");
    ASSERT_NE(msg.error().As<CloseError>(), nullptr);
    EXPECT_EQ(msg.error().As<CloseError>()->code, kCloseAbnormalClosure);
  }
}

// Each answer refuses the upgrade: a status other than 101, a wrong accept value, or no Upgrade
// field. Each must fail with "bad handshake" and carry the parsed answer.
TEST(WebSocket, RefusedUpgrades) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& request)> answer;
    std::string status;
  } cases[] = {
      {"403", [](const std::string&) { return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
       "403 Forbidden"},
      {"wrong accept",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
       },
       "101 Switching Protocols"},
      {"no upgrade field",
       [](const std::string& req) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + AcceptFor(req) +
                "\r\n\r\n";
       },
       "101 Switching Protocols"},
  };
  for (const Case& c : cases) {
    RawPeer peer;
    auto client = std::async(std::launch::async, [&]() -> base::Error {
      auto tcp = DialTcp("127.0.0.1:" + std::to_string(peer.port()), After(5s));
      if (!tcp.ok()) return tcp.error();
      return WebSocket::Handshake(std::shared_ptr<Conn>(std::move(*tcp)), Options(peer.port())).error();
    });
    std::string req = peer.AcceptRequest();
    peer.Send(c.answer(req));
    base::Error err = client.get();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Text(), "websocket: bad handshake") << c.name;
    const HandshakeResponse* resp = err.As<HandshakeResponse>();
    ASSERT_NE(resp, nullptr) << c.name;
    EXPECT_EQ(resp->status, c.status) << c.name;
  }
}

// An answer cut off before its blank line gives "unexpected EOF"; an answer whose first line is
// not HTTP gives the malformed-response error with that line quoted.
TEST(WebSocket, AnswerThatEndsEarlyOrIsNoHttp) {
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 101 Swi", "unexpected EOF"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "malformed HTTP response \"SSH-2.0-OpenSSH\""},
  };
  for (const Case& c : cases) {
    RawPeer peer;
    auto client = std::async(std::launch::async, [&]() -> base::Error {
      auto tcp = DialTcp("127.0.0.1:" + std::to_string(peer.port()), After(5s));
      if (!tcp.ok()) return tcp.error();
      return WebSocket::Handshake(std::shared_ptr<Conn>(std::move(*tcp)), Options(peer.port())).error();
    });
    peer.AcceptRequest();
    peer.Send(c.answer);
    peer.CloseConn();
    base::Error err = client.get();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.error);
  }
}

// The client runs over an in-memory pipe. The server end only reads the upgrade request and writes
// the answer, and the port in Options only fills the Host field.
TEST(WebSocket, APongGivesUpAtItsDeadlineBehindAStalledFrame) {
  auto [client, server] = Pipe();
  std::shared_ptr<Conn> serverConn(std::move(server));
  auto upgrading = std::async(std::launch::async, [&] {
    return WebSocket::Handshake(std::shared_ptr<Conn>(std::move(client)), Options(1));
  });
  std::string req;
  while (req.find("\r\n\r\n") == std::string::npos) {
    uint8_t c;
    ASSERT_FALSE(ReadFull(*serverConn, {&c, 1}));
    req.push_back(static_cast<char>(c));
  }
  // Used only to build the upgrade answer for this request.
  RawPeer answer;
  ASSERT_FALSE(serverConn->WriteString(answer.Upgrade(req)));
  auto ws = upgrading.get();
  ASSERT_TRUE(ws.ok()) << ws.error().Text();

  // The pipe takes nothing more, so the data frame stalls holding the frame
  // lock; the pong waits for it only until its own deadline.
  auto stalled = std::async(std::launch::async, [&] { return (*ws)->WriteMessage(WsType::kBinary, Bytes(1000)); });
  EXPECT_EQ(stalled.wait_for(50ms), std::future_status::timeout);
  auto start = std::chrono::steady_clock::now();
  // The pong's 100 ms deadline also bounds its wait for the frame lock held by the stalled data
  // frame.
  base::Error err = (*ws)->WriteControl(WsType::kPong, AsBytes("x"), After(100ms));
  EXPECT_TRUE(err.Is(ErrWriteTimeout())) << err.Text();
  EXPECT_TRUE(err.Is(base::ErrTimeout()));
  // The 2-second bound only checks that the pong did not wait for the stalled frame.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE((*ws)->Close());
  // Close makes the stalled data write fail, which also frees the frame lock.
  EXPECT_TRUE(stalled.get());
}

}  // namespace
}  // namespace kiv::net
