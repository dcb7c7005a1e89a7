#include "discovery/registration.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/log.h"
#include "discovery/advertise.h"

namespace kiv::discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Points the DNS-SD library at a system bus that does not exist, so no mDNS
// daemon can be reached whatever runs on this machine.
class NoDaemonTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv(kBusVar)) saved_ = old;
    setenv(kBusVar, "unix:path=/nonexistent/kiv-discovery-test/system_bus_socket", 1);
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
  EXPECT_THAT(log.Lines(),
              ElementsAre(MatchesRegex("\\[DISCOVERY\\] unavailable; manual addressing works: "
                                       "DNSServiceRegister: dns_sd error -[0-9]+")));
}

TEST_F(NoDaemonTest, AdvertiseStaysQuietWhenAlreadyStopping) {
  base::LogCapture log;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  Advertise(ctx, service());
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace kiv::discovery
