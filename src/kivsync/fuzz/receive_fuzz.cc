// libFuzzer target: the receive side of a viewer's sync link, into the
// agent's "Kiv Sync" folder in a temporary home. Each input is one viewer
// joining the hub, sending a list of steps over a real link, and leaving:
//
//   0 ID NAME FLAGS LEN DATA...  SyncOffer of DATA under name NAME of the
//                                table below (FLAGS 1: a wrong digest,
//                                2: LEN more bytes than DATA; FLAGS >= 128:
//                                the name is the next FLAGS - 128 bytes)
//   1 PIECE                      the last offer's data in chunks of PIECE
//   2 ID OFFSET LEN DATA...      one SyncChunk as given
//   3 ID                         SyncCancel
//   4 NAME                       SyncRemove of a name of the table
//   5 ID WRITTEN STATUS          SyncAck
//   6 HIGH                       SyncPriority, or SyncFree
//
// Afterwards no file may lie outside "Kiv Sync", nothing there may be a
// link, every file the link stored must hold what was offered (its digest
// and size), and once the viewer has left none of its files may remain. A
// breach of these, a crash, a sanitizer report or a link that never ends,
// is a finding.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivsync/hub.h"
#include "net/crypto.h"
#include "net/fuzz/seeds.h"
#include "net/pipe.h"
#include "transport/peer.h"

namespace {

namespace fs = std::filesystem;
namespace ks = kiv::kivsync;
namespace proto = kiv::proto;

// Aborts, naming the line of the broken invariant.
void Check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "receive_fuzz.cc:%d: invariant broken\n", line);
  std::abort();
}

// Names a viewer may offer, and names it must not reach.
const std::string kNames[] = {
    "a.txt", "A.TXT", "report.pdf", "report (2).pdf", "../escape.txt", "sub/dir.txt", ".hidden",
    "outgoing", "Kiv Sync", "..", ".", "", "e\xCC\x81.txt", "\xC3\xA9.txt", "x\\y", "con", "a.txt ",
    " a.txt", "trailing.", std::string("nul\0.txt", 8), "\xFF\xFE.txt", std::string(300, 'n'),
};

std::string Offer(uint8_t id, uint8_t name, uint8_t flags, std::string_view data) {
  return std::string{'\0', static_cast<char>(id), static_cast<char>(name), static_cast<char>(flags),
                     static_cast<char>(data.size())} +
         std::string(data);
}

std::string Chunks(uint8_t piece) { return std::string{'\1', static_cast<char>(piece)}; }

// The link and hub tests' transfers.
kiv::net::fuzz::Seeds MakeSeeds() {
  const std::string cancel{'\3', '\2'};
  const std::string remove{'\4', '\0'};
  return {
      {"one", Offer(1, 0, 0, "hello from the viewer") + Chunks(8)},
      {"twice", Offer(1, 0, 0, "first") + Chunks(255) + Offer(2, 1, 0, "second") + Chunks(255)},
      {"numbered", Offer(1, 2, 0, "one") + Chunks(255) + Offer(2, 3, 0, "two") + Chunks(255) + remove},
      {"mismatch", Offer(1, 0, 1, "abc") + Chunks(1) + Offer(2, 0, 1, "abc") + Chunks(1)},
      {"empty", Offer(1, 0, 0, "") + Offer(2, 4, 0, "") + Offer(3, 5, 0, "x") + Chunks(1)},
      {"cancel", Offer(2, 0, 2, "part") + Chunks(2) + cancel + Offer(3, 0, 0, "whole") + Chunks(3)},
      {"order", Offer(1, 0, 0, "abcdef") + std::string{'\2', '\1', '\3', '\3', 'd', 'e', 'f'}},
      {"raw_name", Offer(1, 0, 128 + 6, "../../x") + Chunks(255)},
      {"removes", Offer(1, 6, 0, "dot") + Chunks(255) + std::string{'\4', '\6', '\4', '\4', '\6', '\1'}},
      {"acks", std::string{'\5', '\1', '\0', '\1', '\6', '\1', '\6', '\0'}},
  };
}

fs::path g_root;  // the temporary folder; home inside it
std::unique_ptr<ks::Hub> g_hub;
// A second viewer that stays, so the hub keeps its folders and watchers
// open between inputs instead of opening them for each.
std::shared_ptr<ks::Member> g_keeper;

struct offered {
  std::string name;
  std::string data;
  ks::Digest sum{};
};

// The viewer's reader: every acknowledgement the agent sends.
struct acks {
  std::mutex mu;
  std::vector<proto::SyncAck> list;
};

void ReadAll(kiv::transport::Peer& viewer, acks& out) {
  for (;;) {
    auto msg = viewer.Read();
    if (!msg.ok()) return;
    if (const auto* ack = msg->As<proto::SyncAck>()) {
      std::lock_guard lock(out.mu);
      out.list.push_back(*ack);
    }
  }
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The plain files of "Kiv Sync" by name; aborts on anything outside it or
// on a link.
std::map<std::string, std::string> Received() {
  const fs::path home = g_root / "home";
  const fs::path folder = home / "Kiv Sync";
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(g_root)) {
    Check(!e.is_symlink());
    const fs::path& p = e.path();
    if (p == home || p == folder || p == folder / "outgoing") continue;
    Check(p.parent_path() == folder && e.is_regular_file());
    files[p.filename()] = ReadFile(p);
  }
  return files;
}

// Sends one step's messages; false once the link has gone.
class viewerSide {
 public:
  explicit viewerSide(kiv::transport::Peer& peer) : peer_(peer) {}

  bool Run(std::span<const uint8_t> in) {
    in_ = in;
    uint8_t op = 0;
    while (next(op)) {
      if (!step(op % 7)) return false;
    }
    return true;
  }

  std::map<uint32_t, std::vector<offered>> offers;  // by ID, in the order sent

 private:
  bool next(uint8_t& b) {
    if (in_.empty()) return false;
    b = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  std::string take(size_t n) {
    n = std::min(n, in_.size());
    std::string out(reinterpret_cast<const char*>(in_.data()), n);
    in_ = in_.subspan(n);
    return out;
  }
  // Sends m; a message the encoder refuses is skipped, as a viewer could
  // not send it either.
  bool send(const proto::Message& m) {
    kiv::base::Error err = peer_.Send(m);
    return !err || err.Text().starts_with("proto:");
  }

  bool step(uint8_t op) {
    uint8_t a = 0, b = 0, c = 0;
    switch (op) {
      case 0: {
        uint8_t len = 0;
        if (!next(a) || !next(b) || !next(c)) return true;
        std::string name = c >= 128 ? take(c - 128) : kNames[b % std::size(kNames)];
        if (!next(len)) return true;
        offered o{name, take(len), {}};
        o.sum = kiv::net::Sha256(kiv::net::AsBytes(o.data));
        if (c < 128 && (c & 1)) o.sum[0] ^= 1;
        const uint64_t size = o.data.size() + (c < 128 && (c & 2) ? len : 0);
        last_ = a;
        offers[a].push_back(o);
        return send(proto::SyncOffer{a, size, o.sum, name});
      }
      case 1: {
        if (!next(a) || !offers.contains(last_)) return true;
        const std::string data = offers[last_].back().data;
        const size_t piece = std::max<size_t>(a, 1);
        for (size_t at = 0; at < data.size(); at += piece) {
          const std::string_view part = std::string_view(data).substr(at, piece);
          if (!send(proto::SyncChunk{last_, at, proto::Bytes::Copy(part)})) return false;
        }
        return true;
      }
      case 2: {
        uint8_t len = 0;
        if (!next(a) || !next(b) || !next(len)) return true;
        return send(proto::SyncChunk{a, b, proto::Bytes::Copy(take(len))});
      }
      case 3:
        if (!next(a)) return true;
        return send(proto::SyncCancel{a});
      case 4:
        if (!next(a)) return true;
        return send(proto::SyncRemove{kNames[a % std::size(kNames)]});
      case 5:
        if (!next(a) || !next(b) || !next(c)) return true;
        return send(proto::SyncAck{a, b, c});
      default:
        if (!next(a)) return true;
        if (a & 2) return send(proto::SyncFree{a});
        return send(proto::SyncPriority{static_cast<bool>(a & 1)});
    }
  }

  kiv::transport::Peer& peer_;
  std::span<const uint8_t> in_;
  uint32_t last_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::net::fuzz::WriteSeedsWhenAsked(MakeSeeds);
  char pattern[] = "/tmp/kiv-fuzz-sync-XXXXXX";
  Check(::mkdtemp(pattern) != nullptr);
  g_root = pattern;
  Check(::mkdir((g_root / "home").c_str(), 0700) == 0);
  g_hub = std::make_unique<ks::Hub>(ks::AgentOptions{(g_root / "home").string(), std::chrono::seconds(60), {}});
  g_keeper = g_hub->Open("keeper", [](uint8_t, const std::string&) {}).member;
  Check(g_keeper != nullptr);
  std::atexit([] {
    g_keeper->Leave();
    g_keeper.reset();
    g_hub.reset();
    fs::remove_all(g_root);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ks::Hub::opened o = g_hub->Open("viewer", [](uint8_t, const std::string&) {});
  Check(o.reason == 0 && o.member);
  auto [a, v] = kiv::net::Pipe();
  auto agentPeer = std::make_shared<kiv::transport::Peer>(std::shared_ptr<kiv::net::Conn>(std::move(a)));
  auto viewerPeer = std::make_shared<kiv::transport::Peer>(std::shared_ptr<kiv::net::Conn>(std::move(v)));
  kiv::base::Context ctx;
  std::shared_ptr<ks::Link> link = o.member->Start(ctx, agentPeer, nullptr);
  acks got;
  std::thread reader([&] { ReadAll(*viewerPeer, got); });

  viewerSide viewer(*viewerPeer);
  viewer.Run({data, size});
  (void)viewerPeer->Conn->Close();
  link->Done().WaitSet();
  reader.join();

  // Every acknowledgement of a stored file answers an offer whose digest
  // and size its data had. Every file in the folder holds the data of such
  // an offer (the viewer closed without reading the last answers, so a file
  // may lack its acknowledgement).
  std::set<std::string> sound;
  for (const auto& [id, list] : viewer.offers) {
    for (const offered& off : list) {
      if (kiv::net::Sha256(kiv::net::AsBytes(off.data)) == off.sum) sound.insert(off.data);
    }
  }
  for (const proto::SyncAck& ack : got.list) {
    if (ack.Status != ks::kStatusStored) continue;
    bool matched = false;
    for (const offered& off : viewer.offers[ack.ID]) {
      matched |= sound.contains(off.data) && kiv::net::Sha256(kiv::net::AsBytes(off.data)) == off.sum &&
                 ack.Written == off.data.size();
    }
    Check(matched);
  }
  for (const auto& [name, content] : Received()) Check(sound.contains(content));

  o.member->Leave();
  Check(Received().empty());
  return 0;
}
