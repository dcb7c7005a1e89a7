#include "kivsync/hub.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/crypto.h"
#include "kivsync/test_memory.h"
#include "net/test_certs.h"

namespace kiv::kivsync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr base::Duration kSettle = 50ms;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// One viewer: a member of the hub whose link talks TLS over loopback to a
// viewer's link.
struct viewer {
  std::shared_ptr<Member> member;
  std::shared_ptr<Link> agent;
  std::shared_ptr<Link> link;
  std::shared_ptr<testing::MemorySink> sink = std::make_shared<testing::MemorySink>();
  testing::FinalSends done;
  size_t sent = 0;

  // Sends a file (or, with remove, a SyncRemove) and answers its final record.
  Progress send(const std::string& name, const std::string& data, bool remove = false) {
    EXPECT_TRUE(link->push(name, remove, 0, testing::OpenText(data)));
    std::optional<Progress> last = done.wait(++sent, 20s);
    EXPECT_TRUE(last) << name << ": no final record";
    return last.value_or(Progress{});
  }
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kivsync-hub-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    home = pattern;
    dir = home / "Kiv Sync";
    hub = std::make_unique<Hub>(AgentOptions{home.string(), kSettle, [this](std::string_view line) {
                                               std::lock_guard lock(logMu);
                                               logs.emplace_back(line);
                                             }},
                                clock);
  }
  void TearDown() override {
    hub.reset();
    fs::remove_all(home);
  }

  std::unique_ptr<viewer> join(const std::string& label) {
    auto v = std::make_unique<viewer>();
    Hub::opened o = hub->Open(label, [](uint8_t, const std::string&) {});
    EXPECT_EQ(o.reason, 0) << o.text;
    EXPECT_EQ(o.text, dir.string());
    v->member = o.member;
    base::Result<net::TlsLoopbackPair> pair = net::NewTlsLoopbackPair();
    EXPECT_TRUE(pair.ok());
    v->agent = v->member->Start(ctx, std::make_shared<transport::Peer>(pair->server), nullptr);
    LinkConfig cfg;
    cfg.Peer = std::make_shared<transport::Peer>(pair->client);
    cfg.Sink = v->sink;
    cfg.Free = [](uint64_t) {};
    cfg.Progress = [p = v.get()](const Progress& pr) { p->done.add(pr); };
    v->link = StartLink(ctx, cfg);
    return v;
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(logMu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  // Moves the watchers' clock on until pred holds; false only when it never
  // does (the minute of real time guards against a hang).
  bool until(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      clock.Advance(kSettle);
      std::this_thread::sleep_for(5ms);
    }
    return pred();
  }

  fs::path home;
  fs::path dir;
  base::FakeClock clock;
  base::Context ctx;
  std::unique_ptr<Hub> hub;
  std::mutex logMu;
  std::vector<std::string> logs;
};

TEST_F(HubTest, NamesOfReceivedFiles) {
  ASSERT_FALSE(hub->Prepare());
  std::ofstream(dir / "old.txt") << "from an earlier run";
  auto a = join("A");
  auto b = join("B");
  EXPECT_EQ(a->send("report.pdf", "first").Status, kStatusStored);
  EXPECT_EQ(a->send("report.pdf", "second").Status, kStatusStored);
  EXPECT_EQ(ReadFile(dir / "report.pdf"), "second");
  EXPECT_EQ(b->send("REPORT.pdf", "from B").Status, kStatusStored);
  EXPECT_EQ(ReadFile(dir / "REPORT (2).pdf"), "from B");
  EXPECT_EQ(a->send("old.txt", "new").Status, kStatusStored);
  EXPECT_EQ(ReadFile(dir / "old.txt"), "from an earlier run");
  EXPECT_EQ(ReadFile(dir / "old (2).txt"), "new");
  // A SyncRemove of a name this viewer did not send changes nothing.
  a->send("REPORT (2).pdf", "", true);
  b->send("old (2).txt", "", true);
  EXPECT_TRUE(fs::exists(dir / "REPORT (2).pdf"));
  EXPECT_TRUE(fs::exists(dir / "old (2).txt"));
  // One it did send goes.
  b->send("report.pdf", "", true);
  EXPECT_TRUE(until([&] { return !fs::exists(dir / "REPORT (2).pdf"); }));
  a->member->Leave();
  b->member->Leave();
}

TEST_F(HubTest, LeavingDeletesExactlyTheMembersUnchangedFiles) {
  auto a = join("A");
  auto b = join("B");
  std::ofstream(dir / "outgoing" / "mine.txt") << "the person's";
  std::ofstream(dir / "older.txt") << "older";
  for (const char* name : {"same.txt", "longer.txt", "edited.txt", "renamed.txt"}) {
    ASSERT_EQ(a->send(name, "content").Status, kStatusStored);
  }
  ASSERT_EQ(b->send("b.txt", "from B").Status, kStatusStored);
  std::ofstream(dir / "longer.txt", std::ios::app) << " and more";
  std::ofstream(dir / "edited.txt", std::ios::trunc) << "CONTENT";
  std::ofstream(dir / "renamed.tmp") << "changed";
  fs::rename(dir / "renamed.tmp", dir / "renamed.txt");
  a->member->Leave();
  EXPECT_FALSE(fs::exists(dir / "same.txt"));
  EXPECT_EQ(ReadFile(dir / "longer.txt"), "content and more");
  EXPECT_EQ(ReadFile(dir / "edited.txt"), "CONTENT");
  EXPECT_EQ(ReadFile(dir / "renamed.txt"), "changed");
  EXPECT_TRUE(logged("[SYNC] kept edited.txt: changed on this computer"));
  EXPECT_TRUE(fs::exists(dir / "b.txt"));
  EXPECT_TRUE(fs::exists(dir / "older.txt"));
  EXPECT_TRUE(fs::exists(dir / "outgoing" / "mine.txt"));
  EXPECT_FALSE(logged("[SYNC] stopped; viewers' files removed, local files retained"));
  EXPECT_GT(hub->free(), 0u);
  b->member->Leave();
  EXPECT_FALSE(fs::exists(dir / "b.txt"));
  EXPECT_TRUE(logged("[SYNC] stopped; viewers' files removed, local files retained"));
  EXPECT_EQ(hub->free(), 0u);
  // The kept files are the person's now: another round leaves them alone.
  auto c = join("C");
  c->member->Leave();
  EXPECT_TRUE(fs::exists(dir / "edited.txt"));
}

TEST_F(HubTest, ChangesAtTheMacReachTheMembers) {
  auto a = join("A");
  auto b = join("B");
  std::ofstream(dir / "outgoing" / "share.txt") << "shared";
  ASSERT_TRUE(until([&] { return a->sink->count() == 1 && b->sink->count() == 1; }));
  EXPECT_EQ(a->sink->files["share.txt"], "shared");
  ASSERT_EQ(a->send("r.txt", "abc").Status, kStatusStored);
  // The same content under a new time goes nowhere; another size goes to
  // every member, its sender included.
  fs::last_write_time(dir / "r.txt", fs::file_time_type::clock::now() + 10s);
  std::ofstream(dir / "outgoing" / "marker.txt") << "m";
  ASSERT_TRUE(until([&] { return a->sink->count() == 2 && b->sink->count() == 2; }));
  EXPECT_FALSE(a->sink->files.contains("r.txt"));
  std::ofstream(dir / "r.txt", std::ios::app) << "def";
  ASSERT_TRUE(until([&] { return a->sink->count() == 3 && b->sink->count() == 3; }));
  EXPECT_EQ(b->sink->files["r.txt"], "abcdef");
  a->member->Leave();
  b->member->Leave();
  // An edited file is still its sender's to delete only while unchanged.
  EXPECT_TRUE(fs::exists(dir / "r.txt"));
}

TEST_F(HubTest, OffersBeyondTheTableAreRefused) {
  auto a = join("A");
  for (size_t i = 0; i < kMaxTableFiles; i++) {
    ASSERT_EQ(a->send("f" + std::to_string(i), "x").Status, kStatusStored) << i;
  }
  auto b = join("B");
  EXPECT_EQ(b->send("new.txt", "x").Status, kStatusTooMany);
  EXPECT_EQ(a->send("f7", "again").Status, kStatusStored);
  EXPECT_EQ(ReadFile(dir / "f7"), "again");
  a->member->Leave();
  b->member->Leave();
}

TEST_F(HubTest, ALinkOnTheWayIsRefused) {
  fs::create_directory(home / "elsewhere");
  fs::create_directory_symlink(home / "elsewhere", dir);
  Hub::opened o = hub->Open("A", [](uint8_t, const std::string&) {});
  EXPECT_EQ(o.reason, 3);
  EXPECT_EQ(o.text, "The sync folder on this computer is a link.");
  EXPECT_FALSE(o.member);
}

}  // namespace
}  // namespace kiv::kivsync
