#include "kivsync/hub.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/wait.h"
#include "net/crypto.h"
#include "kivsync/fake_platform.h"
#include "kivsync/test_memory.h"
#include "net/test_certs.h"

namespace kiv::kivsync {

// Tells whether some thread holds a hub's locks, without waiting for them:
// the caller may hold them itself, so another thread tries.
class HubProbe {
 public:
  static bool DataLocked(Hub& hub) {
    return std::async(std::launch::async, [&hub] {
             std::unique_lock lock(hub.mu_, std::try_to_lock);
             return !lock.owns_lock();
           })
        .get();
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr base::Duration kSettle = 50ms;

// A file offered as name through the member, written and verified as the
// member's link does it; none when the member refuses it.
std::unique_ptr<Incoming> Arrive(Member& member, const std::string& name, const std::string& data) {
  const Digest sum = net::Sha256(net::AsBytes(data));
  auto [in, status] = member.Begin(name, static_cast<int64_t>(data.size()), sum);
  EXPECT_EQ(status, kStatusProgress) << name;
  if (!in) return nullptr;
  EXPECT_TRUE(in->Write(net::AsBytes(data)).ok()) << name;
  EXPECT_TRUE(in->Verify(sum).value_or(false)) << name;
  return std::move(in);
}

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
    makeHub(SystemPlatform());
  }
  void makeHub(Platform& through, LinkStarter startLink = nullptr) {
    hub.reset();
    hub = std::make_unique<Hub>(AgentOptions{home.string(), kSettle, [this](std::string_view line) {
                                               std::lock_guard lock(logMu);
                                               logs.emplace_back(line);
                                             }},
                                clock, through, std::move(startLink));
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
  bool logged(const std::string& line) { return timesLogged(line) > 0; }
  size_t timesLogged(const std::string& line) {
    std::lock_guard lock(logMu);
    return std::count(logs.begin(), logs.end(), line);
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
  FaultyPlatform platform;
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

// A viewer's sync channel can come seconds after its SyncOpen: the files the
// hub heard of meanwhile are not sent to it, those reported once its link has
// told the viewer the free space are. The link's first message is that free
// space, which it asks the hub for under the hub's lock; a link started
// under that lock is attached before the answer, one started before it may
// tell its viewer the free space and miss the files reported before it is
// attached.
TEST_F(HubTest, ALinkGetsTheFilesReportedOnceItIsAttached) {
  std::atomic<int> startedUnlocked{0};
  makeHub(SystemPlatform(), [&](const base::Context& c, LinkConfig cfg, base::Clock& on) {
    if (!HubProbe::DataLocked(*hub)) ++startedUnlocked;
    return StartLink(c, std::move(cfg), on);
  });
  auto a = join("A");
  Hub::opened late = hub->Open("B", [](uint8_t, const std::string&) {});
  ASSERT_EQ(late.reason, 0) << late.text;
  std::ofstream(dir / "outgoing" / "before.txt") << "before";
  ASSERT_TRUE(until([&] { return a->sink->count() == 1; }));

  base::Result<net::TlsLoopbackPair> pair = net::NewTlsLoopbackPair();
  ASSERT_TRUE(pair.ok());
  base::Event told;
  auto sink = std::make_shared<testing::MemorySink>();
  LinkConfig cfg;
  cfg.Peer = std::make_shared<transport::Peer>(pair->client);
  cfg.Sink = sink;
  cfg.Free = [&told](uint64_t) { told.Set(); };
  std::shared_ptr<Link> viewerLink = StartLink(ctx, cfg);
  std::shared_ptr<Link> agentLink = late.member->Start(ctx, std::make_shared<transport::Peer>(pair->server), nullptr);
  EXPECT_EQ(startedUnlocked, 0) << "a link was started before the hub's lock was taken";
  ASSERT_EQ(base::Wait(told, base::After(base::SystemClock(), 20s)), 0u) << "no SyncFree from the agent";
  std::ofstream(dir / "outgoing" / "after.txt") << "after";
  ASSERT_TRUE(until([&] { return sink->count() == 1 && a->sink->count() == 2; })) << sink->count();
  std::lock_guard lock(sink->mu);
  EXPECT_EQ(sink->files["after.txt"], "after");
  EXPECT_FALSE(sink->files.contains("before.txt"));
  late.member->Leave();
  a->member->Leave();
  viewerLink->Stop();
}

// A copy of a name the viewer sent before is checked against the earlier
// copy before it may replace it. A viewer that leaves during that check has
// its files deleted, and the check's end adds none after it: the copy is
// refused as stopped, whether another viewer stays or the hub closes.
class HubLeaveTest : public HubTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HubLeaveTest, ACopyCheckedWhileItsViewerLeavesIsNotKept) {
  const bool otherStays = GetParam();
  platform.pauseName = "r.txt";
  makeHub(platform);
  Hub::opened a = hub->Open("A", [](uint8_t, const std::string&) {});
  ASSERT_EQ(a.reason, 0) << a.text;
  Hub::opened b;
  if (otherStays) {
    b = hub->Open("B", [](uint8_t, const std::string&) {});
    ASSERT_EQ(b.reason, 0) << b.text;
  }
  std::unique_ptr<Incoming> first = Arrive(*a.member, "r.txt", "first");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Commit().value_or(""), "r.txt");
  std::unique_ptr<Incoming> second = Arrive(*a.member, "r.txt", "second");
  ASSERT_TRUE(second);
  auto committing = std::async(std::launch::async, [&] { return second->Commit(); });
  // The check has read the earlier copy and not judged it yet.
  const bool checking = base::Wait(platform.paused, base::After(base::SystemClock(), 20s)) == 0u;
  a.member->Leave();
  platform.resume.Set();
  base::Result<std::string> stored = committing.get();
  ASSERT_TRUE(checking) << "the copy was not checked against the earlier one";
  std::vector<std::string> left;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"outgoing"}) << "a file of the viewer stayed after it left";
  if (stored.ok()) {
    ADD_FAILURE() << "stored as " << *stored << " after its viewer left";
  } else {
    EXPECT_TRUE(stored.error().Is(ErrSyncStopped())) << base::gofmt::ErrorText(stored.error());
  }
  if (otherStays) b.member->Leave();
}

INSTANTIATE_TEST_SUITE_P(Hub, HubLeaveTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "AnotherViewerStays" : "TheLastViewerLeaves";
                         });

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
  EXPECT_TRUE(logged("[SYNC] kept \"edited.txt\": changed on this computer"));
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

TEST_F(HubTest, AReSendKeepsWhatThePersonEdited) {
  auto a = join("A");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> edit;
    std::string kept;  // what stays under the name; empty: the new copy replaces it
    std::string copy;  // where the new copy goes
  } cases[] = {
      {"same.txt", [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << "FIRST"; }, "FIRST",
       "same (2).txt"},
      {"longer.txt", [](const fs::path& p) { std::ofstream(p, std::ios::app) << " and more"; },
       "first and more", "longer (2).txt"},
      {"gone.txt", [](const fs::path& p) { fs::remove(p); }, "", "gone.txt"},
      {"touched.txt",
       [](const fs::path& p) { fs::last_write_time(p, fs::file_time_type::clock::now() + 10s); }, "",
       "touched.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(a->send(c.name, "first").Status, kStatusStored);
    // The watcher has not heard of the edit yet: its clock stands still.
    c.edit(dir / c.name);
    ASSERT_EQ(a->send(c.name, "second").Status, kStatusStored);
    EXPECT_EQ(ReadFile(dir / c.copy), "second");
    if (!c.kept.empty()) {
      EXPECT_EQ(ReadFile(dir / c.name), c.kept);
    }
  }
  // The next copy replaces the copy that nobody touched.
  ASSERT_EQ(a->send("same.txt", "third").Status, kStatusStored);
  EXPECT_EQ(ReadFile(dir / "same (2).txt"), "third");
  EXPECT_EQ(ReadFile(dir / "same.txt"), "FIRST");
  // The edit reaches the viewers once it settles.
  ASSERT_TRUE(until([&] {
    std::lock_guard lock(a->sink->mu);
    return a->sink->files["same.txt"] == "FIRST" && a->sink->files["longer.txt"] == "first and more";
  }));
  a->member->Leave();
  EXPECT_EQ(ReadFile(dir / "same.txt"), "FIRST");
  EXPECT_EQ(ReadFile(dir / "longer.txt"), "first and more");
  for (const char* gone : {"same (2).txt", "longer (2).txt", "gone.txt", "touched.txt"}) {
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  }
}

TEST_F(HubTest, ALeavingMemberHashesWithoutHoldingUpOthers) {
  platform.pauseName = "big.bin";
  makeHub(platform);
  auto a = join("A");
  ASSERT_EQ(a->send("big.bin", std::string(1 << 20, 'b')).Status, kStatusStored);
  ASSERT_EQ(a->send("small.txt", "small").Status, kStatusStored);
  std::thread leaving([&] { a->member->Leave(); });
  // Leave has hashed big.bin and not yet removed it.
  ASSERT_EQ(base::Wait(platform.paused, base::After(base::SystemClock(), 20s)), 0u);
  std::promise<Hub::opened> opened;
  std::thread joining([&] { opened.set_value(hub->Open("B", [](uint8_t, const std::string&) {})); });
  std::future<Hub::opened> b = opened.get_future();
  const bool joined = b.wait_for(20s) == std::future_status::ready;
  // The person saves big.bin again, with the same size, after the hash.
  std::ofstream(dir / "big.bin", std::ios::trunc) << std::string(1 << 20, 'B');
  platform.resume.Set();
  leaving.join();
  joining.join();
  ASSERT_TRUE(joined) << "SyncOpen waited for a leaving member's hash";
  Hub::opened o = b.get();
  ASSERT_EQ(o.reason, 0) << o.text;
  EXPECT_EQ(ReadFile(dir / "big.bin"), std::string(1 << 20, 'B'));
  EXPECT_FALSE(fs::exists(dir / "small.txt"));
  EXPECT_TRUE(logged("[SYNC] kept \"big.bin\": changed on this computer"));
  EXPECT_TRUE(logged("[SYNC] stopped; viewers' files removed, local files retained"));
  o.member->Leave();
}

TEST_F(HubTest, OutgoingNamesThatBreakTheNameRuleAreSkipped) {
  ASSERT_FALSE(hub->Prepare());
  std::ofstream(dir / "outgoing" / "bad\xff.txt") << "not UTF-8";
  std::ofstream(dir / "outgoing" / "a.txt") << "a";
  const std::string line = "[SYNC] \"bad\\xff.txt\" not sent: not a valid sync name";
  // Every reconnect scans the folder again.
  size_t files = 1;
  for (const std::string later : {"later1.txt", "later2.txt"}) {
    auto v = join("A");
    ASSERT_TRUE(until([&] { return logged(line) && v->sink->count() == files; })) << v->sink->count();
    std::ofstream(dir / "outgoing" / later) << "later";
    ++files;
    ASSERT_TRUE(until([&] { return v->sink->count() == files; })) << later << " " << v->sink->count();
    EXPECT_FALSE(v->agent->Done().IsSet()) << base::gofmt::ErrorText(v->agent->Err());
    v->member->Leave();
  }
  EXPECT_EQ(timesLogged(line), 1u);
}

// The hub is the only one that hands a link its files, and the link ends
// when it cannot write an offer. Invalid UTF-8 lower-cases to U+FFFD, so a
// rename to a name that no offer can carry keeps the file known, whether a
// viewer sent it or the person shared it. Such a name is skipped like any
// other, and the files after it still go.
TEST_F(HubTest, NoChangeAtTheMacHandsALinkANameItCannotSend) {
  auto a = join("A");
  ASSERT_EQ(a->send("r\uFFFD.txt", "sent").Status, kStatusStored);
  std::ofstream(dir / "outgoing" / "o\uFFFD.txt") << "shared";
  // The longest name a folder holds.
  std::string longest = "abc";
  while (longest.size() < 255) longest += "\U0001F600";
  std::ofstream(dir / "outgoing" / longest) << "long";
  ASSERT_TRUE(until([&] { return a->sink->count() == 2 || a->agent->Done().IsSet(); })) << a->sink->count();
  fs::rename(dir / "outgoing" / "o\uFFFD.txt", dir / "outgoing" / "o\xff.txt");
  fs::rename(dir / "r\uFFFD.txt", dir / "r\xff.txt");
  std::ofstream(dir / "r\xff.txt", std::ios::app) << " and edited";
  const std::string received = "[SYNC] \"r\\xff.txt\" not sent: not a valid sync name";
  const std::string renamed = "[SYNC] \"o\\xff.txt\" not sent: not a valid sync name";
  ASSERT_TRUE(until([&] { return (logged(received) && logged(renamed)) || a->agent->Done().IsSet(); }));
  std::ofstream(dir / "outgoing" / "after.txt") << "after";
  ASSERT_TRUE(until([&] { return a->sink->count() == 3 || a->agent->Done().IsSet(); })) << a->sink->count();
  EXPECT_FALSE(a->agent->Done().IsSet()) << base::gofmt::ErrorText(a->agent->Err());
  {
    std::lock_guard lock(a->sink->mu);
    EXPECT_EQ(a->sink->files["o\uFFFD.txt"], "shared");
    EXPECT_EQ(a->sink->files[longest], "long");
    EXPECT_EQ(a->sink->files["after.txt"], "after");
  }
  EXPECT_EQ(timesLogged(received), 1u);
  EXPECT_EQ(timesLogged(renamed), 1u);
  a->member->Leave();
  // Edited at the Mac, the viewer's file is the person's now.
  EXPECT_EQ(ReadFile(dir / "r\xff.txt"), "sent and edited");
}

// A case-sensitive file system holds names that the viewers' cannot tell
// apart. Of such files one is sent, the first in the folder's order; each of
// the others is logged once. The one sent stays the one sent while it is
// there, even when a twin that comes before it appears, so that the viewer
// never gets two; once it is gone the first of the rest goes. The same name
// in another Unicode form is another name.
TEST_F(HubTest, OfOutgoingNamesThatDifferOnlyInCaseOneIsSent) {
  platform.sortNames = true;
  makeHub(platform);
  ASSERT_FALSE(hub->Prepare());
  // Each in the folder's order: a twin made once the first was sent, the
  // first, and the one after it.
  const struct {
    std::string before, first, after;
  } twins[] = {{"README", "ReadMe", "readme"}, {"CAF\u00c9.TXT", "CAF\u00c9.txt", "caf\u00e9.txt"}};
  const std::string decomposed = "cafe\u0301.txt";
  auto write = [&](const std::string& name) { std::ofstream(dir / "outgoing" / name) << "the file " << name; };
  for (const auto& t : twins) {
    write(t.after);
    write(t.first);
  }
  std::ofstream(dir / "outgoing" / decomposed) << "decomposed";
  auto line = [](const std::string& other, const std::string& sent) {
    return fmt::format("[SYNC] {} not sent: {} has the same name in another case", base::gofmt::Quote(other),
                       base::gofmt::Quote(sent));
  };
  auto v = join("A");
  // Leaves however the test ends, so that no link outlives it.
  const struct leaving {
    viewer& v;
    ~leaving() { v.member->Leave(); }
  } leave{*v};
  auto received = [&](const std::string& name) {
    std::lock_guard lock(v->sink->mu);
    auto it = v->sink->files.find(name);
    return it == v->sink->files.end() ? std::string("(none)") : it->second;
  };

  ASSERT_TRUE(until([&] { return v->sink->count() == 3; })) << v->sink->count();
  EXPECT_EQ(received(decomposed), "decomposed");
  for (const auto& t : twins) {
    ASSERT_EQ(received(t.first), "the file " + t.first);
    EXPECT_EQ(timesLogged(line(t.after, t.first)), 1u) << t.after;
  }

  for (const auto& t : twins) write(t.before);
  ASSERT_TRUE(until([&] {
    return v->sink->count() > 3 || std::all_of(std::begin(twins), std::end(twins), [&](const auto& t) {
             return logged(line(t.before, t.first));
           });
  }));
  EXPECT_EQ(v->sink->count(), 3u);
  for (const auto& t : twins) EXPECT_EQ(received(t.before), "(none)") << t.before;

  for (const auto& t : twins) fs::remove(dir / "outgoing" / t.first);
  ASSERT_TRUE(until([&] { return v->sink->count() == 5; })) << v->sink->count();
  for (const auto& t : twins) EXPECT_EQ(received(t.before), "the file " + t.before);

  for (const auto& t : twins) fs::remove(dir / "outgoing" / t.before);
  ASSERT_TRUE(until([&] { return v->sink->count() == 7; })) << v->sink->count();
  for (const auto& t : twins) {
    EXPECT_EQ(received(t.after), "the file " + t.after);
    EXPECT_EQ(timesLogged(line(t.after, t.first)), 1u) << t.after;
    EXPECT_EQ(timesLogged(line(t.first, t.before)), 0u) << t.first;
  }
  EXPECT_FALSE(v->agent->Done().IsSet()) << base::gofmt::ErrorText(v->agent->Err());
}

TEST_F(HubTest, ViewersNamesAreLoggedQuoted) {
  auto a = join("A");
  const std::string control("evil\x1b[2J\0.txt", 13);
  EXPECT_EQ(a->send(control, "x").Status, kStatusInvalidName);
  EXPECT_TRUE(logged("[SYNC] A \"evil\\x1b[2J\\x00.txt\" outgoing=false status=4 bytes=0 err=<nil>"));
  const std::string unprintable = "r\u202Eport.txt";
  EXPECT_EQ(a->send(unprintable, "x").Status, kStatusStored);
  EXPECT_TRUE(logged("[SYNC] A \"r\\u202eport.txt\" outgoing=false status=1 bytes=1 err=<nil>"));
  std::ofstream(dir / unprintable, std::ios::app) << "edited";
  a->member->Leave();
  EXPECT_TRUE(logged("[SYNC] kept \"r\\u202eport.txt\": changed on this computer"));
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
