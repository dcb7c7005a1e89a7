#include "proto/stream.h"

#include <algorithm>
#include <cstring>

namespace kiv::proto {
namespace {

// A reader that keeps returning no bytes and no error would spin a reading
// task forever; give up after this many such calls in a row.
constexpr int kMaxEmptyReads = 100;

}  // namespace

base::Error ReadFull(Reader& reader, std::span<uint8_t> buffer) {
  size_t done = 0;
  int empty = 0;
  while (done < buffer.size()) {
    base::Result<size_t> n = reader.Read(buffer.subspan(done));
    if (!n.ok()) {
      if (n.error().Is(base::ErrEOF()) && done > 0) return base::ErrUnexpectedEOF();
      return n.error();
    }
    if (*n == 0) {
      if (++empty >= kMaxEmptyReads) {
        return base::Error("multiple Read calls return no data or error");
      }
      continue;
    }
    empty = 0;
    done += *n;
  }
  return base::Error();
}

base::Result<size_t> SpanReader::Read(std::span<uint8_t> buffer) {
  if (consumed_ == bytes_.size()) return base::ErrEOF();
  if (buffer.empty()) return size_t{0};
  size_t n = std::min(buffer.size(), bytes_.size() - consumed_);
  if (chunk_ > 0) n = std::min(n, chunk_);
  std::memcpy(buffer.data(), bytes_.data() + consumed_, n);
  consumed_ += n;
  return n;
}

base::Result<size_t> VectorWriter::Write(std::span<const uint8_t> data) {
  ++writes_;
  bytes_.insert(bytes_.end(), data.begin(), data.end());
  return data.size();
}

}  // namespace kiv::proto
