/*
 * Tests the watcher in two ways. A table of cases drives it through a fake source on a fake clock:
 * each step writes files, sends a name or moves time, then waits at a barrier until the watcher
 * has caught up, so the reports can be compared exactly. Other tests use the kernel's real events
 * and advance the fake clock in a loop until reports arrive or a bound of real time runs out. They
 * cover the pending cap, a moved folder, a closed folder and Stop waiting for a running callback.
 */
#include "kivsync/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/signal.h"

namespace kiv::kivsync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The table's timings are built on this value: steps of 30 ms stay under it, and 20 ms after the
// third such step lands exactly one settle time after the last write.
constexpr base::Duration kSettle = 50ms;

// Names the test sends itself. With room for one name, a second push
// returns only after the watcher took the first, which it does only once it
// has handled everything before it, settle timers' deliveries included.
class fakeSource final : public source {
 public:
  base::Queue<std::string>& names() override { return q; }
  void close() override { q.Close(); }
  // A push that returns an error fails the test at once.
  void send(const std::string& name) { ASSERT_FALSE(q.Push(base::Context::Background(), std::string(name))); }
  void barrier() {
    // No file named ~barrier is ever created, so whatever the watcher makes of the name, it ends
    // in no report.
    send("~barrier");
    send("~barrier");
  }
  base::Queue<std::string> q{1};
};

// What the watcher reported, "name" for a change and "-name" for gone.
class reports {
 public:
  // The watcher's task calls this while the test thread reads with get, hence the lock.
  void add(const Change& c) {
    std::lock_guard lock(mu_);
    list_.push_back((c.Gone ? "-" : "") + c.Name);
  }
  void clear() {
    std::lock_guard lock(mu_);
    list_.clear();
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> list_;
};

class WatcherTest : public ::testing::Test {
 public:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so afterwards pattern holds the created directory's path.
    char pattern[] = "/tmp/kivsync-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base = pattern;
    // The watched directory is "Kiv Sync" inside the temporary one, which leaves room to move it
    // aside in MovedFolderReportsNothing.
    base::Result<std::shared_ptr<Folder>> opened = OpenFolder(base.string(), "", {"Kiv Sync"});
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    folder = *opened;
    dir = base / "Kiv Sync";
  }
  void TearDown() override {
    if (folder) folder->Close();
    fs::remove_all(base);
  }

  void write(const std::string& name, std::string_view data) {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the next step looks at it.
    std::ofstream(dir / name, std::ios::binary) << data;
  }
  void setTime(const std::string& name, int64_t seconds) {
    // Access and modification times both get the given second with zero nanoseconds; a link itself
    // is changed, not its target.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  fs::path base;
  fs::path dir;
  std::shared_ptr<Folder> folder;
  base::FakeClock clock;
  reports got;
};

// The watcher on the fake source, with the steps of one case.
struct harness {
  WatcherTest& t;
  fakeSource* src;
  // The barrier after the clock moves makes sure the firings of any timers have been handled
  // before a later step checks the reports.
  void advance(base::Duration d) {
    t.clock.Advance(d);
    src->barrier();
  }
};
using step = std::function<void(WatcherTest&, harness&)>;

step Write(std::string name, std::string data) {
  return [=](WatcherTest& t, harness&) { t.write(name, data); };
}
step Event(std::string name) {
  return [=](WatcherTest&, harness& h) {
    // The barrier makes the name's arming finish before the next step, so a following Advance
    // counts from it.
    h.src->send(name);
    h.src->barrier();
  };
}
step Advance(base::Duration d) {
  return [=](WatcherTest&, harness& h) { h.advance(d); };
}
step Do(std::function<void(const fs::path&)> fn) {
  return [=](WatcherTest& t, harness&) { fn(t.dir); };
}
step SetTime(std::string name, int64_t seconds) {
  return [=](WatcherTest& t, harness&) { t.setTime(name, seconds); };
}
// Compares the whole list of reports so far, so each Expect repeats the earlier entries.
step Expect(std::vector<std::string> want) {
  return [=](WatcherTest& t, harness&) { EXPECT_EQ(t.got.get(), want); };
}

struct watchCase {
  std::string name;
  std::vector<step> steps;
};

TEST_F(WatcherTest, EdgeCasesOnFakeEvents) {
  // Case one traced: names armed at 0, 30 and 60 ms each restart the timer, so nothing fires by 90
  // ms. At 110 ms the look matches the stat taken at 60 ms, and a.txt is reported once.
  const std::vector<watchCase> cases = {
      {"written over time: once, a settle time after the writing ends",
       {Write("a.txt", "1"), Event("a.txt"), Advance(30ms), Write("a.txt", "12"), Event("a.txt"),
        Advance(30ms), Write("a.txt", "123"), Event("a.txt"), Advance(30ms), Expect({}), Advance(20ms),
        Expect({"a.txt"}), Advance(200ms), Expect({"a.txt"})}},
      {"touched without a change: nothing; a new time: again",
       {Write("a.txt", "x"), SetTime("a.txt", 1000), Event("a.txt"), Advance(kSettle), Expect({"a.txt"}),
        SetTime("a.txt", 1000), Event("a.txt"), Advance(kSettle), Expect({"a.txt"}), SetTime("a.txt", 2000),
        Event("a.txt"), Advance(kSettle), Expect({"a.txt", "a.txt"})}},
      {"replaced by a directory: gone",
       {Write("a.txt", "x"), Event("a.txt"), Advance(kSettle), Do([](const fs::path& d) {
          // Removed and recreated under the same name, so the pending key matches the reported one
          // and the look finds a directory.
          fs::remove(d / "a.txt");
          fs::create_directory(d / "a.txt");
        }),
        Event("a.txt"), Advance(kSettle), Expect({"a.txt", "-a.txt"})}},
      {"a symbolic link: never",
       {Do([](const fs::path& d) { fs::create_symlink("/etc/hostname", d / "l.txt"); }), Event("l.txt"),
        Advance(kSettle), Advance(kSettle), Expect({})}},
      {"renamed: the old name gone, the new one changed",
       {Write("a.txt", "x"), Event("a.txt"), Advance(kSettle),
        Do([](const fs::path& d) { fs::rename(d / "a.txt", d / "b.txt"); }), Event("a.txt"), Event("b.txt"),
        Advance(kSettle), Expect({"a.txt", "-a.txt", "b.txt"})}},
      {"renamed in case only: reported under the new case",
       {Write("a.txt", "x"), Event("a.txt"), Advance(kSettle),
        Do([](const fs::path& d) { fs::rename(d / "a.txt", d / "A.txt"); }), Event("a.txt"), Event("A.txt"),
        Advance(kSettle), Expect({"a.txt", "A.txt"})}},
      {"skipped names: never",
       {Write(".DS_Store", "x"), Write("x.tmp", "x"), Write("~lock.doc", "x"), Write("Thumbs.db", "x"),
        Write("y.part", "x"), Event(".DS_Store"), Event("x.tmp"), Event("~lock.doc"), Event("Thumbs.db"),
        Event("y.part"), Advance(kSettle), Advance(kSettle), Event(""), Advance(kSettle), Expect({})}},
      {"deleted before it was reported: nothing",
       {Write("a.txt", "x"), Event("a.txt"), Do([](const fs::path& d) { fs::remove(d / "a.txt"); }),
        Event("a.txt"), Advance(kSettle), Advance(kSettle), Expect({})}},
      {"a second hard link: never",
       {Write("a.txt", "x"), Do([](const fs::path& d) { fs::create_hard_link(d / "a.txt", d / "b.txt"); }),
        Event("a.txt"), Event("b.txt"), Advance(kSettle), Advance(kSettle), Expect({})}},
      {"a rescan arms what is there and reports what went",
       {Write("a.txt", "x"), Event(""), Advance(kSettle), Expect({"a.txt"}),
        Do([](const fs::path& d) { fs::remove(d / "a.txt"); }), Event(""), Expect({"a.txt", "-a.txt"})}},
  };
  for (const watchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty directory, a newly opened folder and a new watcher, so no
    // pending entry or earlier report carries over.
    fs::remove_all(dir);
    fs::create_directory(dir);
    auto opened = OpenFolder(base.string(), "", {"Kiv Sync"});
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    folder = *opened;
    got.clear();
    auto src = std::make_unique<fakeSource>();
    harness h{*this, src.get()};
    // The source moves into the watcher; h keeps a raw pointer to it, which is valid until the
    // watcher is destroyed at the end of the iteration.
    auto w = std::make_unique<Watcher>(folder, kSettle, [&](const Change& ch) { got.add(ch); }, std::move(src),
                                       clock);
    // The watcher's first rescan runs before it takes any name, so this barrier also waits for
    // that rescan.
    h.src->barrier();
    for (const step& s : c.steps) s(*this, h);
    w->Stop();
  }
}

TEST_F(WatcherTest, PendingNamesStopAtTheCap) {
  // More files than kMaxPending exist before the watcher starts, so its first rescan fills the
  // pending map and leaves six names unarmed.
  for (size_t i = 0; i < kMaxPending + 6; i++) write("f" + std::to_string(i), "x");
  auto src = std::make_unique<fakeSource>();
  fakeSource* events = src.get();
  Watcher w(folder, kSettle, [&](const Change& c) { got.add(c); }, std::move(src), clock);
  events->barrier();
  clock.Advance(kSettle);
  events->barrier();
  std::vector<std::string> first = got.get();
  // Every armed file is reported after one settle time, because each look matches what the listing
  // recorded.
  ASSERT_EQ(first.size(), kMaxPending);
  // An ignored name is armed as soon as it changes again.
  std::set<std::string> reported(first.begin(), first.end());
  std::string left;
  // The listing's order decides which six were left out, so the test searches for one instead of
  // naming it.
  for (size_t i = 0; i < kMaxPending + 6 && left.empty(); i++) {
    if (!reported.contains("f" + std::to_string(i))) left = "f" + std::to_string(i);
  }
  // The pending map is empty again after the reports, so this name gets an entry now.
  events->send(left);
  events->barrier();
  clock.Advance(kSettle);
  events->barrier();
  EXPECT_EQ(got.get().size(), kMaxPending + 1);
  EXPECT_EQ(got.get().back(), left);
}

// Advances the fake clock a settle time at a time, giving the kernel's
// events a moment in between, until pred holds or bound of real time passes:
// a minute by default, which guards against a hang, not a slow machine.
bool Until(base::FakeClock& clock, const std::function<bool()>& pred,
           std::chrono::milliseconds bound = std::chrono::minutes(1)) {
  // Real time bounds the loop because the kernel's events arrive on their own schedule, which the
  // fake clock does not control.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    clock.Advance(kSettle);
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST_F(WatcherTest, KernelEventsOfRealFiles) {
  base::Result<std::unique_ptr<Watcher>> w = Watch(folder, kSettle, [&](const Change& c) { got.add(c); }, clock);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  write("a.txt", "hello");
  ASSERT_TRUE(Until(clock, [&] { return got.get().size() == 1; }));
  fs::rename(dir / "a.txt", dir / "b.txt");
  ASSERT_TRUE(Until(clock, [&] { return got.get().size() == 3; }));
  std::vector<std::string> list = got.get();
  // Real events of a rename may come in either order, so all reports but the first are sorted;
  // "-a.txt" sorts before "b.txt" because "-" comes before letters.
  std::sort(list.begin() + 1, list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"a.txt", "-a.txt", "b.txt"}));
  fs::remove(dir / "b.txt");
  ASSERT_TRUE(Until(clock, [&] { return got.get().size() == 4; }));
  EXPECT_EQ(got.get().back(), "-b.txt");
  // The link and the skipped x.tmp come before c.txt, and neither gets a report, so the fifth
  // report must be c.txt.
  fs::create_symlink("/etc/hostname", dir / "l.txt");
  write("x.tmp", "x");
  write("c.txt", "c");
  ASSERT_TRUE(Until(clock, [&] { return got.get().size() == 5; }));
  EXPECT_EQ(got.get().back(), "c.txt");
  (*w)->Stop();
}

TEST_F(WatcherTest, MovedFolderReportsNothing) {
  write("a.txt", "hello");
  base::Result<std::unique_ptr<Watcher>> w = Watch(folder, kSettle, [&](const Change& c) { got.add(c); }, clock);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  ASSERT_TRUE(Until(clock, [&] { return got.get().size() == 1; }));
  // After the move the watched directory lives on under another name, and nothing done there may
  // be reported, not even the removal of the already reported a.txt.
  fs::rename(dir, base / "Moved");
  std::ofstream(base / "Moved" / "b.txt") << "b";
  std::ofstream(base / "Moved" / "a.txt", std::ios::app) << " again";
  fs::remove(base / "Moved" / "a.txt");
  // Until runs for its whole bound when the predicate never holds, hence two seconds instead of a
  // minute.
  EXPECT_FALSE(Until(clock, [&] { return got.get().size() > 1; }, 2s));
  (*w)->Stop();
}

TEST_F(WatcherTest, StopWaitsForARunningCallback) {
  base::Event entered;
  base::Event release;
  std::atomic<bool> finished{false};
  base::Result<std::unique_ptr<Watcher>> w = Watch(
      folder, kSettle,
      [&](const Change&) {
        entered.Set();
        // Holds the watcher's task inside the callback until the test releases it.
        release.WaitSet();
        finished = true;
      },
      clock);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  write("a.txt", "x");
  ASSERT_TRUE(Until(clock, [&] { return entered.IsSet(); }));
  std::atomic<bool> stopped{false};
  // Stop runs on its own thread because it blocks until the callback returns, and that return
  // needs the release below.
  std::thread stopper([&] {
    (*w)->Stop();
    stopped = true;
    // Checked right after Stop returns, which shows the callback had already finished.
    EXPECT_TRUE(finished);
  });
  // Fifty milliseconds give Stop time to return early if it did not wait; stopped still being
  // false shows that it waits.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped);
  release.Set();
  stopper.join();
  EXPECT_TRUE(stopped);
}

TEST(WatchTest, AClosedFolderCannotBeWatched) {
  char pattern[] = "/tmp/kivsync-watch-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  auto folder = OpenFolder(pattern, "", {"Kiv Sync"});
  ASSERT_TRUE(folder.ok());
  (*folder)->Close();
  base::FakeClock clock;
  // Watch fails for a closed folder instead of returning a watcher that would never report.
  EXPECT_FALSE(Watch(*folder, kSettle, [](const Change&) {}, clock).ok());
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace kiv::kivsync
