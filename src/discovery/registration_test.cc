#include "discovery/registration.h"

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "discovery/advertise.h"
#include "discovery/fake_bus.h"

namespace kiv::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Points the DNS-SD library at a system bus that does not exist, so no mDNS
// daemon can be reached whatever runs on this machine.
class NoDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { UseBus("unix:path=/nonexistent/kiv-discovery-test/system_bus_socket"); }

  void UseBus(const std::string& address) {
    if (const char* old = std::getenv(kBusVar)) saved_ = old;
    setenv(kBusVar, address.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv(kBusVar, saved_->c_str(), 1);
    } else {
      unsetenv(kBusVar);
    }
  }

  static Service service() {
    Service s;
    s.Instance = "kiv-no-daemon";
    s.HostName = "kiv-no-daemon";
    s.UserName = "ada";
    s.Version = "dev";
    s.Port = 5900;
    return s;
  }

 private:
  static constexpr char kBusVar[] = "DBUS_SYSTEM_BUS_ADDRESS";
  std::optional<std::string> saved_;
};

TEST_F(NoDaemonTest, RegisterFailsAtOnce) {
  auto started = std::chrono::steady_clock::now();
  base::Result<std::unique_ptr<Registration>> reg = Register(base::Context(), service());
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reg.ok());
  EXPECT_THAT(reg.error().Text(), MatchesRegex("DNSServiceRegister: dns_sd error -[0-9]+"));
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(NoDaemonTest, TxtErrorComesBeforeTheDaemon) {
  Service s = service();
  s.UserName = std::string(300, 'u');
  base::Result<std::unique_ptr<Registration>> reg = Register(base::Context(), s);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().Text(), "TXT item \"user\" is longer than 255 bytes");
}

TEST_F(NoDaemonTest, AdvertiseLogsUnavailableAndReturns) {
  base::LogCapture log;
  auto started = std::chrono::steady_clock::now();
  Advertise(base::Context(), service());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // The line goes on to say what to start, in a sentence of its own.
  EXPECT_THAT(log.Lines(),
              ElementsAre(MatchesRegex("\\[DISCOVERY\\] unavailable; manual addressing works: "
                                       "DNSServiceRegister: dns_sd error -[0-9]+\\. To advertise "
                                       "this computer on the local network, start the system "
                                       "D-Bus and avahi-daemon \\(make run starts both when run "
                                       "as root\\)\\.")));
}

TEST_F(NoDaemonTest, AdvertiseStaysQuietWhenAlreadyStopping) {
  base::LogCapture log;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  Advertise(ctx, service());
  EXPECT_TRUE(log.Lines().empty());
}

// A system bus that takes the connection and never answers: the library's
// D-Bus calls hang, and only Register's own limits can end the wait.
//
// libdbus reads the bus address once per process, so each of these tests
// runs alone in a child process of this binary (RanAlone) and the body runs
// there.
class SilentBusTest : public NoDaemonTest {
 protected:
  void SetUp() override {
    if (std::getenv(kChildVar) == nullptr) return;
    ASSERT_TRUE(bus_.ok());
    UseBus(bus_.Address());
  }

  // In the test's own process: runs the test again alone in a child and
  // judges its outcome, answering true. In that child: false.
  static bool RanAlone() {
    if (std::getenv(kChildVar) != nullptr) return false;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string command = std::string("env ") + kChildVar + "=1 /proc/" +
                          std::to_string(getpid()) + "/exe --gtest_filter=" +
                          test->test_suite_name() + "." + test->name() + " 2>&1";
    FILE* child = popen(command.c_str(), "r");
    EXPECT_NE(child, nullptr);
    if (child == nullptr) return true;
    std::string output;
    char chunk[4096];
    while (size_t got = fread(chunk, 1, sizeof chunk, child)) output.append(chunk, got);
    int status = pclose(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_THAT(output, ::testing::HasSubstr("[  PASSED  ] 1 test")) << output;
    return true;
  }

  // Register on a thread of its own, so that a registration that never
  // returns fails the test instead of hanging it; such a thread is left to
  // the process's end.
  std::future<base::Result<std::unique_ptr<Registration>>> RegisterAside(base::Context ctx,
                                                                          base::Clock& clock) {
    std::packaged_task<base::Result<std::unique_ptr<Registration>>()> task(
        [ctx, &clock] { return Register(ctx, service(), clock); });
    auto result = task.get_future();
    std::thread(std::move(task)).detach();
    return result;
  }

  static constexpr char kChildVar[] = "KIV_SILENT_BUS_CHILD";
  discovery::testing::SilentBus bus_;
};

TEST_F(SilentBusTest, CancellingEndsRegisterWithinOneStep) {
  if (RanAlone()) return;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto reg = RegisterAside(ctx, base::SystemClock());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto cancelled = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(reg.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "Register hangs in the silent bus after its context ended";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::milliseconds(750));
  base::Result<std::unique_ptr<Registration>> result = reg.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "DNSServiceRegister cancelled: context canceled");
}

TEST_F(SilentBusTest, NoReplyEndsRegisterAfterTenSeconds) {
  if (RanAlone()) return;
  base::FakeClock clock;
  auto reg = RegisterAside(base::Context(), clock);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  clock.Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(reg.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(reg.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "Register hangs in the silent bus past its reply limit";
  base::Result<std::unique_ptr<Registration>> result = reg.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(),
            "DNSServiceRegister: no reply from mDNSResponder within 10s");
}

}  // namespace
}  // namespace kiv::discovery
