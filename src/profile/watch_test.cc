#include "profile/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "profile/linux_watch.h"
#include "profile/native.h"

namespace kiv::profile {
namespace {

using namespace std::chrono_literals;

proto::Profile WithModel(const std::string& model) {
  proto::Profile p;
  p.OS = "macOS";
  p.Model = model;
  return p;
}

// Runs Publish on a thread over a fake clock, with a profile the test sets
// and every sent profile kept in order.
class PublishTest : public ::testing::Test {
 protected:
  void Start(std::shared_ptr<Notices> notices) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    thread_ = std::thread([this, notices] {
      result_ = Publish(
          ctx_, notices, 30s,
          [this] {
            collected_.TryPush(1);
            std::lock_guard<std::mutex> lock(mu_);
            return current_;
          },
          [this](const proto::Profile& p) {
            sent_.TryPush(proto::Profile(p));
            std::lock_guard<std::mutex> lock(mu_);
            return sendError_;
          },
          clock_);
      done_.Set();
    });
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void Set(proto::Profile p) {
    std::lock_guard<std::mutex> lock(mu_);
    current_ = std::move(p);
  }
  proto::Profile NextSent() {
    base::Result<proto::Profile> p = sent_.Pop(base::Context::Background());
    return p.ok() ? *p : proto::Profile{};
  }
  // Waits until the publisher has collected once more.
  void AwaitCollect() { EXPECT_TRUE(collected_.Pop(base::Context::Background()).ok()); }
  // Lets a notice reach the publisher and its debounce timer start.
  void AwaitDebounce() { clock_.WaitForTimers(1); }

  base::FakeClock clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  proto::Profile current_ = WithModel("Mac14,2");
  base::Error sendError_;
  base::Queue<proto::Profile> sent_{64};
  base::Queue<int> collected_{64};
  base::Event done_;
  base::Error result_;
};

TEST_F(PublishTest, BurstGivesOnePublicationAfterDebounce) {
  auto notices = std::make_shared<Notices>(1);
  Start(notices);
  EXPECT_EQ(NextSent().Model, "Mac14,2");
  Set(WithModel("Mac15,3"));
  notices->TryPush(Notice{});
  AwaitDebounce();
  for (int i = 0; i < 4; ++i) notices->TryPush(Notice{});
  clock_.Advance(29s);
  EXPECT_EQ(sent_.Size(), 0u);
  clock_.Advance(1s);
  EXPECT_EQ(NextSent().Model, "Mac15,3");
  // The rest of the burst was taken with it: no further timer starts.
  clock_.Advance(60s);
  EXPECT_EQ(sent_.Size(), 0u);
  EXPECT_FALSE(done_.IsSet());
  cancel_();
  done_.WaitSet();
  EXPECT_TRUE(result_.Is(base::ErrCanceled()));
}

TEST_F(PublishTest, UnchangedProfileAndDiskOrderSendNothing) {
  proto::Profile p = WithModel("Mac14,2");
  p.Disks = {{"/", 100, 10, "SSD"}, {"/Volumes/B", 100, 10, ""}};
  Set(p);
  auto notices = std::make_shared<Notices>(1);
  Start(notices);
  EXPECT_EQ(NextSent().Disks.size(), 2u);
  std::swap(p.Disks[0], p.Disks[1]);
  Set(p);
  notices->TryPush(Notice{});
  AwaitDebounce();
  clock_.Advance(30s);
  AwaitCollect();  // the first publication
  AwaitCollect();  // the one after the debounce, which sent nothing
  // A change that matters still goes out after that.
  p.Disks[0].Free = 5;
  Set(p);
  notices->TryPush(Notice{});
  AwaitDebounce();
  clock_.Advance(30s);
  const proto::Profile next = NextSent();
  EXPECT_EQ(next.Disks[0].Mount, "/");
  EXPECT_EQ(next.Disks[1].Free, std::optional<uint64_t>(5));
  EXPECT_EQ(sent_.Size(), 0u);
}

TEST_F(PublishTest, AbsentChannelPublishesOnceThenWaitsForContext) {
  Start(nullptr);
  EXPECT_EQ(NextSent().Model, "Mac14,2");
  EXPECT_FALSE(done_.IsSet());
  cancel_();
  done_.WaitSet();
  EXPECT_TRUE(result_.Is(base::ErrCanceled()));
  EXPECT_EQ(sent_.Size(), 0u);
}

TEST_F(PublishTest, CancelDuringDebounceEndsWithoutPublishing) {
  auto notices = std::make_shared<Notices>(1);
  Start(notices);
  NextSent();
  Set(WithModel("Other"));
  notices->TryPush(Notice{});
  AwaitDebounce();
  cancel_();
  done_.WaitSet();
  EXPECT_TRUE(result_.Is(base::ErrCanceled()));
  EXPECT_EQ(sent_.Size(), 0u);
}

TEST_F(PublishTest, ClosedChannelEndsWithoutError) {
  auto notices = std::make_shared<Notices>(1);
  Start(notices);
  NextSent();
  notices->Close();
  done_.WaitSet();
  EXPECT_FALSE(result_);
}

TEST_F(PublishTest, InvalidProfileEndsPublish) {
  proto::Profile bad = WithModel("x");
  bad.LastBoot = -1;
  Set(bad);
  Start(nullptr);
  done_.WaitSet();
  EXPECT_EQ(result_.Text(), "invalid profile bounds");
  EXPECT_EQ(sent_.Size(), 0u);
}

TEST_F(PublishTest, SendErrorEndsPublish) {
  sendError_ = base::Error("write failed");
  Start(nullptr);
  done_.WaitSet();
  EXPECT_EQ(result_.Text(), "write failed");
}

TEST(Changes, CancelWakesReaderAndStopReturnsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  base::Result<Watch> w = Changes(ctx);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  cancel();
  const auto start = std::chrono::steady_clock::now();
  w->Stop();
  w->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Starts the Linux watcher in a child process with namespaces of its own,
// runs command there and reports whether a byte arrived within 5 s: 0 yes,
// 1 no, 2 when the namespace or the command is unavailable.
int ChildWatch(int nsFlags, const char* command) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(nsFlags) != 0) _exit(2);
    // Keep mounts made here out of the parent's namespace.
    if ((nsFlags & CLONE_NEWNS) != 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(2);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) _exit(2);
    // No tick: the clock's threads do not survive the fork.
    WatchConfig config;
    config.Probe = nullptr;
    kiv_profile_watcher* w = StartWatch(fds[1], std::move(config));
    if (w == nullptr) _exit(2);
    if (std::system(command) != 0) _exit(2);
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, 5000);
    char byte = 0;
    const bool got = ready == 1 && read(fds[0], &byte, 1) == 1 && byte == 1;
    StopWatch(w);
    _exit(got ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void ExpectNotice(int nsFlags, const char* command) {
  const int rc = ChildWatch(nsFlags, command);
  if (rc == 2) {
    if (std::getenv("CI") != nullptr) FAIL() << "namespace or command unavailable under CI";
    GTEST_SKIP() << "private namespace or command unavailable";
  }
  EXPECT_EQ(rc, 0);
}

TEST(NativeWatch, MountInPrivateNamespaceSignals) {
  ExpectNotice(CLONE_NEWNS, "d=$(mktemp -d) && mount -t tmpfs none \"$d\" 2>/dev/null");
}

// A new network namespace starts with its loopback link down.
TEST(NativeWatch, LinkChangeInPrivateNetworkSignals) {
  ExpectNotice(CLONE_NEWNET, "ip link set lo up 2>/dev/null");
}

}  // namespace
}  // namespace kiv::profile
