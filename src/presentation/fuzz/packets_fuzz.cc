// libFuzzer target: the packets of up to four presentations as a viewer
// sends them, in any order, repeated or missing, through each presentation's
// inbox into its packet assembler. The input is a list of steps:
//
//   0 P FLAGS LEN DATA...   a chunk of presentation P put into its inbox
//   1 P                     P's show loop takes one message and adds it
//   2 P                     P's show loop forgets the packet being joined
//   3                       every show loop takes all it has
//
// FLAGS: 1 More, 2 Keyframe, 4 Preroll, 8 Fullscreen, 16 another name,
// 32 another operation, 64 another generation, 128 LEN counts 16 KiB blocks
// of one byte of DATA (so the size limits are reached). A crash, a sanitizer
// report, an inbox past its bounds or out of order, or a joined packet that
// is not the chunks' data in order is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "net/fuzz/seeds.h"
#include "presentation/assembler.h"
#include "presentation/inbox.h"

namespace {

namespace pr = kiv::presentation;
using kiv::proto::AIPresentation;
using kiv::proto::Bytes;

constexpr size_t kPresentations = 4;
constexpr size_t kBlock = 16 * 1024;

void Check(bool ok) {
  if (!ok) std::abort();
}

// One presentation's inbox and show loop, and what they must give.
struct Show {
  pr::Inbox inbox;
  pr::PacketAssembler assembler;
  std::deque<AIPresentation> queued;  // what the inbox holds, in order
  size_t queuedBytes = 0;
  std::vector<Bytes> joining;  // the data of the chunks joined so far
  size_t joinedBytes = 0;
  bool assembling = false;

  void Put(AIPresentation m) {
    const bool room = queued.size() < pr::kInboxMessages && queuedBytes + m.Data.size() <= pr::kInboxBytes;
    const bool put = inbox.Put(m);
    Check(put == room);
    if (!put) return;
    queuedBytes += m.Data.size();
    queued.push_back(std::move(m));
  }

  // Takes one message and adds it; false when the inbox was empty.
  bool TakeOne() {
    std::optional<AIPresentation> m = inbox.Take();
    Check(m.has_value() == !queued.empty());
    if (!m) return false;
    Check(*m == queued.front());
    queuedBytes -= queued.front().Data.size();
    queued.pop_front();
    Add(*m);
    return true;
  }

  void Add(const AIPresentation& m) {
    auto out = assembler.Add(m);
    if (!out.ok()) {
      // Refused: nothing of the chunk was taken, and only a chunk that
      // continues a packet can be refused.
      Check(assembling);
      return;
    }
    joining.push_back(m.Data);
    joinedBytes += m.Data.size();
    Check(joinedBytes <= pr::kPacketBytes);
    if (!out->has_value()) {
      Check(m.More);
      assembling = true;
      return;
    }
    Check(!m.More);
    const Bytes& joined = **out;
    Check(joined.size() == joinedBytes);
    size_t at = 0;
    for (const Bytes& piece : joining) {
      Check(std::equal(piece.begin(), piece.end(), joined.begin() + at));
      at += piece.size();
    }
    joining.clear();
    joinedBytes = 0;
    assembling = false;
  }

  void Reset() {
    assembler.Reset();
    joining.clear();
    joinedBytes = 0;
    assembling = false;
  }
};

AIPresentation Chunk(size_t p, uint8_t flags, std::span<const uint8_t> data) {
  AIPresentation m;
  m.Operation = flags & 32 ? "slide" : "show";
  m.ID = p + 1;
  m.Generation = flags & 64 ? 2 : 1;
  m.More = flags & 1;
  m.Keyframe = flags & 2;
  m.Preroll = flags & 4;
  m.Fullscreen = flags & 8;
  m.Name = flags & 16 ? "b.png" : "a.png";
  m.Data = Bytes::Copy(data);
  return m;
}

// The chunk whose data is n blocks of the byte fill.
AIPresentation BigChunk(size_t p, uint8_t flags, size_t n, uint8_t fill) {
  std::vector<uint8_t> data(n * kBlock, fill);
  AIPresentation m = Chunk(p, flags, {});
  m.Data = Bytes::From(std::move(data));
  return m;
}

std::string Step(uint8_t p, uint8_t flags, const std::string& data) {
  return std::string{'\0', static_cast<char>(p), static_cast<char>(flags), static_cast<char>(data.size())} + data;
}

// The tests' cases: a single chunk, chunks joined and a lone chunk after,
// chunks that disagree, 16 MiB exactly and one byte over, a full inbox.
kiv::net::fuzz::Seeds MakeSeeds() {
  const std::string take = std::string{'\1', '\0'};
  const std::string all = std::string{'\3'};
  std::string full;
  for (size_t i = 0; i <= pr::kInboxMessages; ++i) full += Step(1, 0, "");
  // 1,020 blocks, then 4 more with More still set (one byte too many),
  // then the same 4 ending the packet at exactly 16 MiB.
  auto blocks = [](uint8_t flags, uint8_t n) {
    return std::string{'\0', '\0', static_cast<char>(128 | flags), static_cast<char>(n), 'z'};
  };
  std::string limit;
  for (int i = 0; i < 4; ++i) limit += blocks(1, 255) + take;
  limit += blocks(1, 4) + take + blocks(0, 4) + take;
  return {
      {"single", Step(0, 0, "0123456789") + take},
      {"joined", Step(0, 1, "head") + Step(0, 0, "tail!") + Step(2, 0, "abc") + all},
      {"disagree", Step(0, 1, "a") + Step(0, 1 | 16, "b") + Step(0, 1 | 32, "c") + Step(0, 1 | 64, "d") +
                       Step(0, 3, "e") + Step(0, 0, "f") + all},
      {"interleaved", Step(0, 1, "a") + Step(1, 1, "b") + Step(0, 0, "c") + Step(1, 0, "d") + all},
      {"reset", Step(0, 1, "a") + take + std::string{'\2', '\0'} + Step(0, 0, "b") + take},
      {"inbox_bytes", blocks(1, 255) + blocks(1, 255) + blocks(0, 2) + blocks(0, 1) + all},
      {"full", full + all},
      {"limit", limit},
  };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::net::fuzz::WriteSeedsWhenAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::vector<Show> shows(kPresentations);
  auto next = [&in](uint8_t& b) {
    if (in.empty()) return false;
    b = in[0];
    in = in.subspan(1);
    return true;
  };
  uint8_t op = 0;
  while (next(op)) {
    uint8_t p = 0;
    switch (op % 4) {
      case 0: {
        uint8_t flags = 0, len = 0;
        if (!next(p) || !next(flags) || !next(len)) return 0;
        Show& show = shows[p % kPresentations];
        if (flags & 128) {
          uint8_t fill = 0;
          next(fill);
          show.Put(BigChunk(p % kPresentations, flags, len, fill));
        } else {
          const std::span<const uint8_t> piece = in.first(std::min<size_t>(in.size(), len));
          show.Put(Chunk(p % kPresentations, flags, piece));
          in = in.subspan(piece.size());
        }
        break;
      }
      case 1:
        if (!next(p)) return 0;
        shows[p % kPresentations].TakeOne();
        break;
      case 2:
        if (!next(p)) return 0;
        shows[p % kPresentations].Reset();
        break;
      default:
        for (Show& show : shows) {
          while (show.TakeOne()) {
          }
        }
    }
  }
  return 0;
}
