#ifndef KIV_PROTO_STREAM_H_
#define KIV_PROTO_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace kiv::proto {

// The reading half of a byte stream, as the frame layer needs it. Read
// blocks until at least one byte is available and returns how many it stored
// (1..buffer size), or an error: base::ErrEOF() once the stream has ended
// cleanly. A network connection adapts to it with a one-line override.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<uint8_t> buffer) = 0;
};

// The writing half of a byte stream. Write hands all of data to the stream in
// one call and returns how many bytes it took, or an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// Fills buffer completely. A stream that ends before the first byte gives
// "EOF", one that ends part way "unexpected EOF"; other errors are returned
// unchanged. An empty buffer reads nothing.
base::Error ReadFull(Reader& reader, std::span<uint8_t> buffer);

// Reads from a fixed run of bytes that the caller keeps alive, at most
// chunk bytes a call (0: no bound), so tests can split frames anywhere.
class SpanReader : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> bytes, size_t chunk = 0)
      : bytes_(bytes), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buffer) override;

  // How many bytes have been read so far.
  size_t consumed() const { return consumed_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t chunk_;
  size_t consumed_ = 0;
};

// Collects every write in memory.
class VectorWriter : public Writer {
 public:
  base::Result<size_t> Write(std::span<const uint8_t> data) override;

  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // How many Write calls were made.
  size_t writes() const { return writes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t writes_ = 0;
};

}  // namespace kiv::proto

#endif  // KIV_PROTO_STREAM_H_
