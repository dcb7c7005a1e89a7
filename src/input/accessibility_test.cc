#include "input/accessibility.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "sim/input_events.h"
#include "sim/state.h"

namespace kiv::input {
namespace {

// Writes a sim state file with the given Accessibility permission and points
// KIV_SIM at it for child processes; removes both again.
class SimFile {
 public:
  explicit SimFile(bool accessibility) {
    char dir[] = "/tmp/kiv-input-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/sim.json";
    std::ofstream(path_) << R"({"permissions": {"accessibility": )"
                         << (accessibility ? "true" : "false") << "}}";
    setenv("KIV_SIM", path_.c_str(), 1);
  }
  ~SimFile() {
    unsetenv("KIV_SIM");
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  SimFile(const SimFile&) = delete;
  SimFile& operator=(const SimFile&) = delete;

 private:
  std::string dir_;
  std::string path_;
};

// Exits with 10 when the process is trusted, 20 when it is not.
void ExitWithTrust() { std::exit(AccessibilityTrusted() ? 10 : 20); }

TEST(AccessibilityTest, AChildProcessReadsTheTrustFromTheSimFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  {
    SimFile file(false);
    EXPECT_EXIT(ExitWithTrust(), ::testing::ExitedWithCode(20), "");
  }
  {
    SimFile file(true);
    EXPECT_EXIT(ExitWithTrust(), ::testing::ExitedWithCode(10), "");
  }
}

TEST(AccessibilityTest, QueriesFollowTheSimulatedMac) {
  sim::State::Get().Reset();
  sim::ResetInputSim();
  EXPECT_TRUE(AccessibilityTrusted());
  EXPECT_TRUE(DesktopUnlocked());
  sim::State::Get().permissions().SetAccessibility(false);
  EXPECT_FALSE(RequestAccessibility());
  EXPECT_EQ(sim::AccessPrompts(), 1);
  sim::SetSessionDictionary(sim::SessionDictionary{true, true});
  EXPECT_FALSE(DesktopUnlocked());
  sim::State::Get().Reset();
  sim::ResetInputSim();
}

}  // namespace
}  // namespace kiv::input
