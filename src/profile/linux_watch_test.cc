#include "profile/linux_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "profile/collect.h"
#include "profile/system_source.h"

namespace kiv::profile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A watcher's pipe and a temporary root folder for its console watch.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0);
    char tmpl[] = "/tmp/kiv_profile_watch_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    StopWatch(watcher_);
    close(fds_[0]);
    close(fds_[1]);
    fs::remove_all(root_);
  }

  void Start(WatchConfig config) {
    watcher_ = StartWatch(fds_[1], std::move(config));
    ASSERT_NE(watcher_, nullptr);
  }

  // Whether a byte of value 1 arrives within timeoutMs; takes every byte
  // that is there.
  bool Signalled(int timeoutMs) {
    pollfd p{fds_[0], POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char buf[64];
    bool one = false;
    for (ssize_t n; (n = read(fds_[0], buf, sizeof(buf))) > 0;) one = one || buf[n - 1] == 1;
    return one;
  }

  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << text;
  }

  int fds_[2] = {-1, -1};
  std::string root_;
  kiv_profile_watcher* watcher_ = nullptr;
};

TEST_F(WatchTest, TickSignalsOnlyWhenTheProbeChanges) {
  base::FakeClock clock;
  std::mutex mu;
  std::string value = "free 100";
  std::atomic<int> probes{0};
  WatchConfig config;
  config.Root = root_;
  config.Netlink = false;
  config.Clock = &clock;
  config.Probe = [&] {
    ++probes;
    std::lock_guard<std::mutex> lock(mu);
    return value;
  };
  Start(std::move(config));
  EXPECT_EQ(probes.load(), 1);  // the starting value
  clock.Advance(kWatchTick * 3);
  EXPECT_EQ(probes.load(), 4);
  EXPECT_FALSE(Signalled(0));
  {
    std::lock_guard<std::mutex> lock(mu);
    value = "free 90";
  }
  clock.Advance(kWatchTick - 1ms);
  EXPECT_FALSE(Signalled(0));
  clock.Advance(1ms);
  EXPECT_TRUE(Signalled(0));
  // The new value is the one to compare with from now on.
  clock.Advance(kWatchTick);
  EXPECT_FALSE(Signalled(0));
  StopWatch(watcher_);
  watcher_ = nullptr;
  const int before = probes.load();
  clock.Advance(kWatchTick * 5);
  EXPECT_EQ(probes.load(), before);
}

// The real probe over a root whose "/" is a folder on this machine's disk:
// a file written there changes the free space the next tick sees.
TEST_F(WatchTest, TickSeesFreeSpaceOfAWrittenFile) {
  Write("/proc/mounts", "/dev/vda / ext4 rw,relatime 0 0\n");
  const SystemSource source(root_);
  ASSERT_EQ(CollectDisks(source).size(), 1u);
  base::FakeClock clock;
  WatchConfig config;
  config.Root = root_;
  config.Netlink = false;
  config.Clock = &clock;
  config.Probe = [&source] { return DiskSpace(source); };
  Start(std::move(config));
  {
    std::vector<char> block(8 << 20, 'x');
    FILE* f = std::fopen((root_ + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
    ASSERT_EQ(fsync(fileno(f)), 0);
    std::fclose(f);
  }
  clock.Advance(kWatchTick);
  EXPECT_TRUE(Signalled(0));
}

// Without netlink the console watch still signals: logind renames a new
// seat file into place when the active user changes, and a login chowns the
// console.
TEST_F(WatchTest, SignedInUserChangesSignalWithoutNetlink) {
  Write("/run/systemd/seats/seat0", "ACTIVE_UID=0\n");
  Write("/dev/console", "");
  WatchConfig config;
  config.Root = root_;
  config.Netlink = false;
  Write("/run/systemd/seat0.new", "ACTIVE_UID=1000\n");
  Start(std::move(config));
  EXPECT_FALSE(Signalled(50));
  fs::rename(root_ + "/run/systemd/seat0.new", root_ + "/run/systemd/seats/seat0");
  EXPECT_TRUE(Signalled(5000));
  ASSERT_EQ(chmod((root_ + "/dev/console").c_str(), 0620), 0);
  EXPECT_TRUE(Signalled(5000));
}

TEST_F(WatchTest, RealWatcherStartsAndStops) {
  StopWatch(nullptr);
  kiv_profile_watch_stop(nullptr);
  // The real watcher starts here and stops at once.
  kiv_profile_watcher* w = kiv_profile_watch(fds_[1]);
  ASSERT_NE(w, nullptr);
  kiv_profile_watch_stop(w);
}

}  // namespace
}  // namespace kiv::profile
