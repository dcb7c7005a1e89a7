/*
 * Tests Peer over loopback TLS, an in-memory pipe and a fake connection that records what it is
 * given. One test has many threads share a single Peer's Send while the viewer checks that each
 * frame arrives whole and in its sender's order. Others use a pipe nobody reads to check that
 * write deadlines free queued senders, and reparse the bytes RecordingConn kept to check Send and
 * SendClipboard. A write split in two checks when Read stamps a message's start, and the
 * WrittenBytes and ReadBytes counters are compared with sizes the tests compute.
 */
#include "transport/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "net/pipe.h"
#include "net/test_certs.h"
#include "proto/clipboard.h"
#include "proto/frame.h"
#include "proto/hello.h"
#include "proto/stream.h"
#include "proto/video.h"

namespace kiv::transport {
namespace {

using namespace std::chrono_literals;

// The two ends of one channel: the agent's side sends, the viewer's reads.
struct Channel {
  std::shared_ptr<net::Conn> agent;
  std::shared_ptr<net::Conn> viewer;
};

// TLS 1.3 over loopback TCP, both handshakes done.
Channel TlsOverLoopback() {
  auto pair = net::NewTlsLoopbackPair();
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning void;
  // on failure the caller gets an empty Channel.
  EXPECT_TRUE(pair.ok()) << pair.error().Text();
  if (!pair.ok()) return {};
  return {pair->server, pair->client};
}

// Hands every write on in small pieces, yielding between them, so
// two writes that are not kept apart by the caller mix on the wire.
class TricklingConn final : public net::Conn {
 public:
  explicit TricklingConn(std::unique_ptr<net::Conn> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override {
    // With 256-byte pieces a 20000-byte frame becomes 79 writes, giving other threads many chances
    // to slip a write in between.
    constexpr size_t kPiece = 256;
    for (size_t i = 0; i < data.size(); i += kPiece) {
      // The min shortens the last piece so subspan never runs past the end; an inner error drops
      // the rest of the data.
      KIV_RETURN_IF_ERROR(inner_->Write(data.subspan(i, std::min(kPiece, data.size() - i))));
      std::this_thread::yield();
    }
    return {};
  }
  base::Error Close() override { return inner_->Close(); }
  base::Error SetReadDeadline(net::Deadline d) override { return inner_->SetReadDeadline(d); }
  base::Error SetWriteDeadline(net::Deadline d) override { return inner_->SetWriteDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }

 private:
  std::unique_ptr<net::Conn> inner_;
};

Channel TricklingPipe() {
  auto [a, b] = net::Pipe();
  // Only the agent's end trickles; the viewer reads the plain pipe end.
  return {std::make_shared<TricklingConn>(std::move(a)), std::move(b)};
}

// Every byte of frame (sender, index)'s data tells who sent it, and its
// length varies so frames straddle many writes and records.
proto::VideoFrame NumberedFrame(uint64_t sender, uint64_t index) {
  proto::VideoFrame frame;
  // Seq holds the sender and SourceSeq its own count, so the reader can rebuild the expected frame
  // from the one received.
  frame.Seq = sender;
  frame.SourceSeq = index;
  // Sizes run from 1 to 20000, e.g. sender 1, index 0: 1 + 7919 % 20000 = 7920 bytes; sender 0,
  // index 1: 1 + 104729 % 20000 = 4730.
  const size_t size = 1 + (sender * 7919 + index * 104729) % 20000;
  // The fill byte is sender * 31 + index cut to 8 bits, e.g. sender 2, index 3 fills with 65.
  frame.Data = proto::Bytes::From(std::vector<uint8_t>(size, static_cast<uint8_t>(sender * 31 + index)));
  return frame;
}

class SendFromManyThreads : public ::testing::TestWithParam<Channel (*)()> {};

TEST_P(SendFromManyThreads, FramesNeverInterleave) {
  constexpr uint64_t kSenders = 8;
  constexpr uint64_t kEach = 40;
  // The parameter is a factory, so every instantiation builds its own fresh channel.
  const Channel channel = GetParam()();
  Peer agent(channel.agent);
  Peer viewer(channel.viewer);

  std::vector<std::thread> senders;
  for (uint64_t s = 0; s < kSenders; ++s) {
    senders.emplace_back([&agent, s] {
      for (uint64_t i = 0; i < kEach; ++i) {
        if (base::Error err = agent.Send(NumberedFrame(s, i))) {
          ADD_FAILURE() << err.Text();
          return;
        }
      }
    });
  }
  // Sender to the index of its next expected frame; operator[] starts an unseen sender at 0.
  std::map<uint64_t, uint64_t> next;
  uint64_t wireBytes = 0;
  // The deadline keeps a lost or stuck frame from hanging the test; Read then fails and the loop
  // records it.
  ASSERT_FALSE(viewer.Conn->SetReadDeadline(net::After(30s)));
  // 8 senders times 40 frames: 320 messages in total.
  for (uint64_t n = 0; n < kSenders * kEach; ++n) {
    base::Result<proto::Message> message = viewer.Read();
    const auto* frame = message.ok() ? message->As<proto::VideoFrame>() : nullptr;
    if (frame == nullptr) {
      ADD_FAILURE() << "message " << n << " unreadable: " << message.error().Text();
      break;
    }
    const proto::VideoFrame want = NumberedFrame(frame->Seq, next[frame->Seq]);
    EXPECT_EQ(frame->SourceSeq, want.SourceSeq) << "frames of one sender out of order";
    EXPECT_TRUE(frame->Data == want.Data) << "frame of sender " << frame->Seq << " corrupted";
    ++next[frame->Seq];
    // Each frame adds the message header, the video header and its data, e.g. a 7920-byte frame
    // adds both header sizes plus 7920.
    wireBytes += proto::kHeaderSize + proto::VideoFrame::kHeaderSize + want.Data.size();
  }
  // Senders still blocked after a failure end on the closed channel.
  if (::testing::Test::HasFailure()) static_cast<void>(viewer.Conn->Close());
  // Joining before any return keeps the threads from outliving agent, which they use by reference.
  for (auto& t : senders) t.join();
  // After a failure some frames went unread, so the byte counts would not match.
  if (::testing::Test::HasFailure()) return;
  EXPECT_EQ(agent.WrittenBytes.load(), wireBytes);
  EXPECT_EQ(viewer.ReadBytes.load(), wireBytes);
}

// The name generator gives each instantiation a readable suffix instead of an index.
INSTANTIATE_TEST_SUITE_P(Conns, SendFromManyThreads, ::testing::Values(&TlsOverLoopback, &TricklingPipe),
                         [](const ::testing::TestParamInfo<Channel (*)()>& param) {
                           return param.param == &TlsOverLoopback ? "TlsOverLoopback" : "TricklingPipe";
                         });

TEST(Peer, StalledReaderFailsSendAtTheWriteDeadline) {
  constexpr auto kTimeout = 200ms;
  auto [agentEnd, viewerEnd] = net::Pipe();
  // Nobody reads viewerEnd yet, so the first Send's write cannot finish and fails at the 200 ms
  // deadline.
  Peer agent(std::move(agentEnd), kTimeout);

  // Two senders queue behind the stalled write; each fails at its own
  // deadline, so the lock is never left taken.
  const auto start = std::chrono::steady_clock::now();
  auto first = std::async(std::launch::async, [&] { return agent.Send(proto::Status{0, "Accepted"}); });
  auto second = std::async(std::launch::async, [&] { return agent.Send(proto::Status{0, "Accepted"}); });
  const base::Error a = first.get();
  const base::Error b = second.get();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(a.Is(base::ErrTimeout())) << a.Text();
  EXPECT_TRUE(b.Is(base::ErrTimeout())) << b.Text();
  EXPECT_GE(elapsed, kTimeout);
  // The upper bound is loose; it only catches a send that waits far past its deadline.
  EXPECT_LT(elapsed, 5s);
  // Neither failed send counted any bytes.
  EXPECT_EQ(agent.WrittenBytes.load(), 0u);

  // Nothing reached the pipe, so once the viewer reads again the next send
  // takes the free lock and arrives whole.
  Peer viewer(std::move(viewerEnd));
  // The read starts first, on its own thread, so the send finds a reader on the pipe.
  auto reading = std::async(std::launch::async, [&] { return viewer.Read(); });
  EXPECT_FALSE(agent.Send(proto::Ping{7, 9}));
  base::Result<proto::Message> message = reading.get();
  ASSERT_TRUE(message.ok()) << message.error().Text();
  EXPECT_EQ(*message, proto::Message(proto::Ping{7, 9}));
}

// Records what is written and every write deadline set; fails the writes
// after failAfter of them.
class RecordingConn final : public net::Conn {
 public:
  // Reads are never needed here; every read ends at once.
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::ErrEOF(); }
  base::Error Write(std::span<const uint8_t> data) override {
    // writes counts every attempt, failed ones too: with failAfter 1 the first write lands, the
    // second fails and writes is then 2.
    if (writes++ >= failAfter) return base::ErrClosed();
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  base::Error Close() override { return {}; }
  base::Error SetReadDeadline(net::Deadline) override { return {}; }
  base::Error SetWriteDeadline(net::Deadline d) override {
    deadlines.push_back(d);
    return {};
  }
  std::string LocalAddr() const override { return "local"; }
  std::string RemoteAddr() const override { return "remote"; }

  // The messages written, parsed again.
  std::vector<proto::Message> Messages() const {
    std::vector<proto::Message> out;
    proto::SpanReader reader(bytes);
    // Parsing stops at the end of the bytes or at the first message that does not parse.
    while (reader.consumed() < bytes.size()) {
      base::Result<proto::Message> m = proto::ReadMsg(reader);
      EXPECT_TRUE(m.ok()) << m.error().Text();
      if (!m.ok()) break;
      out.push_back(*m);
    }
    return out;
  }

  // The SIZE_MAX default means writes never fail.
  size_t failAfter = SIZE_MAX;
  size_t writes = 0;
  std::vector<uint8_t> bytes;
  std::vector<net::Deadline> deadlines;
};

TEST(Peer, SendSetsAndClearsTheWriteDeadline) {
  auto conn = std::make_shared<RecordingConn>();
  Peer peer(conn);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_FALSE(peer.Send(proto::Ping{1, 2}));
  // One deadline is set before the write and one clears it afterwards.
  ASSERT_EQ(conn->deadlines.size(), 2u);
  EXPECT_GE(conn->deadlines[0], before + kSendTimeout);
  EXPECT_LE(conn->deadlines[0], std::chrono::steady_clock::now() + kSendTimeout);
  // A default Deadline means no deadline.
  EXPECT_EQ(conn->deadlines[1], net::Deadline{});

  // A record that fails its own check is never written, and the deadline is
  // still cleared.
  proto::VideoFrame invalid;
  invalid.Stream = 2;
  // A non-empty Error is true, so this expects the send to be refused.
  EXPECT_TRUE(peer.Send(invalid));
  EXPECT_EQ(conn->deadlines.back(), net::Deadline{});
  // Only the earlier Ping is in the bytes.
  EXPECT_EQ(conn->Messages().size(), 1u);
  EXPECT_EQ(peer.WrittenBytes.load(), conn->bytes.size());

  // The bound function sends through the same peer.
  SendFunc send = peer.SendFunction();
  ASSERT_FALSE(send(proto::Pong{3, 4}));
  ASSERT_EQ(conn->Messages().size(), 2u);
  EXPECT_EQ(conn->Messages()[1], proto::Message(proto::Pong{3, 4}));
}

std::vector<proto::ClipboardChunk> Chunks(const RecordingConn& conn) {
  std::vector<proto::ClipboardChunk> out;
  for (const proto::Message& m : conn.Messages()) {
    const auto* chunk = m.As<proto::ClipboardChunk>();
    // Every message written by SendClipboard is expected to be a chunk.
    EXPECT_NE(chunk, nullptr);
    if (chunk != nullptr) out.push_back(*chunk);
  }
  return out;
}

TEST(Peer, SendClipboardCutsTextIntoNumberedPieces) {
  struct Case {
    size_t size;
    std::vector<uint32_t> offsets;
  };
  // The offsets show 32768-byte pieces: 32768 bytes fit one chunk, 32769 need two, and 98309 need
  // four, the last carrying 5 bytes. Empty text still sends one chunk at offset 0, and the largest
  // text is only checked by reassembly.
  const std::vector<Case> cases = {
      {0, {0}},
      {1, {0}},
      {32768, {0}},
      {32769, {0, 32768}},
      {3 * 32768 + 5, {0, 32768, 65536, 98304}},
      {proto::kMaxClipboardText, {}},
  };
  auto conn = std::make_shared<RecordingConn>();
  Peer peer(conn);
  uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Clearing keeps earlier cases' chunks out of this parse.
    conn->bytes.clear();
    std::string text(c.size, 'x');
    // Cycling letters make a piece placed at the wrong offset change the rebuilt text.
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    ASSERT_FALSE(peer.SendClipboard(text));
    // Each accepted text takes the next transfer ID: 1, 2 and so on.
    ++id;

    const std::vector<proto::ClipboardChunk> chunks = Chunks(*conn);
    if (!c.offsets.empty()) {
      ASSERT_EQ(chunks.size(), c.offsets.size());
      for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(chunks[i].Offset, c.offsets[i]);
    }
    proto::ClipboardTransfer transfer;
    proto::ClipboardAdd added;
    for (const proto::ClipboardChunk& chunk : chunks) {
      EXPECT_EQ(chunk.TransferID, id);
      EXPECT_EQ(chunk.Total, c.size);
      EXPECT_LE(chunk.Data.size(), proto::kMaxClipboardPiece);
      // After the last chunk the transfer must report the text complete and equal to what was
      // sent.
      added = transfer.Add(chunk);
      EXPECT_FALSE(added.err) << added.err.Text();
    }
    EXPECT_TRUE(added.complete);
    EXPECT_EQ(added.text, text);
  }
}

TEST(Peer, RefusedClipboardTextSendsNothingAndUsesNoID) {
  auto conn = std::make_shared<RecordingConn>();
  Peer peer(conn);
  ASSERT_FALSE(peer.SendClipboard("one"));
  // Refused are a NUL inside the text, text one byte over the maximum, and bytes that are not
  // valid UTF-8.
  const std::vector<std::string> refused = {
      std::string("nul\0inside", 10),
      std::string(proto::kMaxClipboardText + 1, 'x'),
      "\xff\xfe not UTF-8",
  };
  for (const std::string& text : refused) {
    const base::Error err = peer.SendClipboard(text);
    EXPECT_EQ(err.Text(), "proto: invalid clipboard text (UTF-8, no NUL, maximum 1 MiB)");
  }
  ASSERT_FALSE(peer.SendClipboard("two"));
  ASSERT_FALSE(peer.SendClipboard("three"));
  const std::vector<proto::ClipboardChunk> chunks = Chunks(*conn);
  // The refused texts used no IDs, so the three accepted ones are numbered 1, 2 and 3.
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].TransferID, 1u);
  EXPECT_EQ(chunks[1].TransferID, 2u);
  EXPECT_EQ(chunks[2].TransferID, 3u);
  EXPECT_EQ(chunks[2].Data.text(), "three");
}

TEST(Peer, ClipboardTransferEndsAtTheFirstSendError) {
  auto conn = std::make_shared<RecordingConn>();
  // The first chunk is written and the write of the second fails.
  conn->failAfter = 1;
  Peer peer(conn);
  const base::Error err = peer.SendClipboard(std::string(3 * 32768, 'x'));
  EXPECT_TRUE(err.Is(base::ErrClosed())) << err.Text();
  // One write succeeded and one failed; the third chunk was never tried.
  EXPECT_EQ(conn->writes, 2u);
  EXPECT_EQ(Chunks(*conn).size(), 1u);
}

TEST(Peer, ClipboardTransferStopsQuietlyWhenProceedSaysNo) {
  auto conn = std::make_shared<RecordingConn>();
  Peer peer(conn);
  int asked = 0;
  // proceed is asked before each chunk: yes for the first two, no at the third, so two chunks go
  // out and no error is returned.
  const base::Error err =
      peer.SendClipboard(std::string(3 * 32768, 'x'), [&asked] { return ++asked <= 2; });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(Chunks(*conn).size(), 2u);
}

TEST(Peer, ReadStampsTheArrivalOfTheFirstBytes) {
  auto [agentEnd, viewerEnd] = net::Pipe();
  Peer viewer(std::move(viewerEnd));
  proto::VectorWriter frame;
  ASSERT_FALSE(proto::WriteMsg(frame, proto::Status{2, "Not authorised."}));
  const std::vector<uint8_t>& bytes = frame.bytes();

  auto reading = std::async(std::launch::async, [&] { return viewer.Read(); });
  // SystemClock, because MessageStarted holds a base::TimePoint.
  const auto before = base::SystemClock().Now();
  // Three bytes now and the rest 100 ms later, so the stamp at the first bytes lies well before
  // the message ends.
  ASSERT_FALSE(agentEnd->Write(std::span(bytes).first(3)));
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(agentEnd->Write(std::span(bytes).subspan(3)));
  base::Result<proto::Message> message = reading.get();
  const auto after = base::SystemClock().Now();

  ASSERT_TRUE(message.ok()) << message.error().Text();
  EXPECT_EQ(*message, proto::Message(proto::Status{2, "Not authorised."}));
  const base::TimePoint started = viewer.MessageStarted.load();
  EXPECT_GE(started, before);
  // 90 ms leaves 10 ms of slack below the 100 ms sleep.
  EXPECT_LE(started, after - 90ms) << "stamped at the end of the message, not its start";
  EXPECT_EQ(viewer.ReadBytes.load(), bytes.size());
}

}  // namespace
}  // namespace kiv::transport
