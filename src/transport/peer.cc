/*
 * Wraps one connection so each message is read and written whole, with byte counts and write
 * deadlines. Send serialises writes under writeMu_ and brackets each with a deadline;
 * SendClipboard splits text into chunks, each sent through Send, under its own lock so transfers
 * never interleave. Read builds a fresh counting reader per message, so MessageStarted marks only
 * that message's first bytes.
 */
#include "transport/peer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "proto/clipboard.h"
#include "proto/frame.h"
#include "proto/stream.h"

namespace kiv::transport {

// Reads from the peer's connection for one message, counting the bytes and
// stamping the arrival of the first ones.
class Peer::CountingReader final : public proto::Reader {
 public:
  explicit CountingReader(Peer& peer) : peer_(peer) {}

  // Errors and zero-byte reads count nothing and leave the stamp alone.
  base::Result<size_t> Read(std::span<uint8_t> buffer) override {
    base::Result<size_t> n = peer_.Conn->Read(buffer);
    if (!n.ok() || *n == 0) return n;
    peer_.ReadBytes.fetch_add(*n);
    // started_ lives in a reader made for each Read, so the stamp is taken once per message.
    if (!started_) {
      started_ = true;
      peer_.MessageStarted.store(base::SystemClock().Now());
    }
    return n;
  }

 private:
  Peer& peer_;
  bool started_ = false;
};

// Writes to the peer's connection, counting the bytes.
class Peer::CountingWriter final : public proto::Writer {
 public:
  explicit CountingWriter(Peer& peer) : peer_(peer) {}

  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    KIV_RETURN_IF_ERROR(peer_.Conn->Write(data));
    peer_.WrittenBytes.fetch_add(data.size());
    return data.size();
  }

 private:
  Peer& peer_;
};

Peer::Peer(std::shared_ptr<net::Conn> conn, std::chrono::nanoseconds writeTimeout)
    : Conn(std::move(conn)), writeTimeout_(writeTimeout) {}

base::Error Peer::Send(const proto::Message& message) {
  std::lock_guard lock(writeMu_);
  // A deadline failure returns before anything is written; otherwise the deadline is cleared even
  // after a failed write and both errors are joined.
  KIV_RETURN_IF_ERROR(Conn->SetWriteDeadline(net::After(writeTimeout_)));
  CountingWriter writer(*this);
  const base::Error written = proto::WriteMsg(writer, message);
  const base::Error cleared = Conn->SetWriteDeadline(net::Deadline{});
  return base::Error::Join({written, cleared});
}

base::Error Peer::SendClipboard(std::string_view text, const std::function<bool()>& proceed) {
  KIV_RETURN_IF_ERROR(proto::ValidateClipboardText(text));
  std::lock_guard lock(clipboardMu_);
  // The counter stays at its end once there, so no ID is ever used twice.
  if (clipboardID_ == std::numeric_limits<uint64_t>::max()) {
    return base::Error("clipboard transfer ID exhausted");
  }
  const uint64_t id = ++clipboardID_;
  // With pieces of at most 32768 bytes, 70000 bytes go at offsets 0, 32768 and 65536 with sizes
  // 32768, 32768 and 4464, all under one ID and Total 70000.
  const auto total = static_cast<uint32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  uint32_t offset = 0;
  // The do-while sends one chunk even for empty text: offset 0, size 0.
  do {
    // A false answer returns no error, and the ID already taken is not reused.
    if (proceed && !proceed()) return {};
    const uint32_t size = std::min(proto::kMaxClipboardPiece, total - offset);
    proto::ClipboardChunk chunk;
    chunk.TransferID = id;
    chunk.Total = total;
    chunk.Offset = offset;
    chunk.Data = proto::Bytes(nullptr, bytes + offset, size);
    KIV_RETURN_IF_ERROR(Send(chunk));
    offset += size;
  } while (offset < total);
  return {};
}

base::Result<proto::Message> Peer::Read() {
  // Reset to the zero time so that, until bytes arrive, MessageStarted shows no message in
  // progress.
  MessageStarted.store(base::TimePoint{});
  CountingReader reader(*this);
  return proto::ReadMsg(reader);
}

SendFunc Peer::SendFunction() {
  return [this](const proto::Message& message) { return Send(message); };
}

}  // namespace kiv::transport
