// WriteMsg plus ReadMsg through an in-memory stream, with memcpy of the same
// size beside them as the ceiling.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "proto/frame.h"

namespace kiv::proto {
namespace {

constexpr size_t kFrameData = 256 * 1024;

// A stream that keeps one frame: each write replaces the previous bytes and
// reads hand them back, so no copy but the frame layer's own is measured.
class OneFrameStream : public Reader, public Writer {
 public:
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    bytes_.assign(data.begin(), data.end());
    pos_ = 0;
    return data.size();
  }
  base::Result<size_t> Read(std::span<uint8_t> buffer) override {
    if (pos_ == bytes_.size()) return base::ErrEOF();
    const size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
};

void RoundTrip(benchmark::State& state, const Message& message, size_t bytes) {
  OneFrameStream stream;
  for (auto _ : state) {
    if (WriteMsg(stream, message)) state.SkipWithError("write failed");
    auto back = ReadMsg(stream);
    if (!back.ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_VideoFrameRoundTrip(benchmark::State& state) {
  VideoFrame frame;
  frame.Seq = 1;
  frame.Data = Bytes::From(std::vector<uint8_t>(kFrameData, 0x42));
  RoundTrip(state, frame, kFrameData);
}
BENCHMARK(BM_VideoFrameRoundTrip);

void BM_PointerRoundTrip(benchmark::State& state) {
  RoundTrip(state, Pointer{PointerAction::Press, PointerButton::Left, 100, 200, 1, 7},
            kHeaderSize + 19);
}
BENCHMARK(BM_PointerRoundTrip);

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> from(kFrameData, 0x42);
  std::vector<uint8_t> to(kFrameData);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameData));
}
BENCHMARK(BM_Memcpy);

}  // namespace
}  // namespace kiv::proto
