// The agent's player lives for the whole process, so the threads of the last
// presentations the tests ran would end unjoined; they are joined once every
// test has run.
#include <gtest/gtest.h>

#include "agent/presentation_host.h"

namespace kiv::agent {
namespace {

class PlayerTasks final : public ::testing::Environment {
 public:
  void TearDown() override { agentPlayer().Wait(); }
};

[[maybe_unused]] const ::testing::Environment* const kPlayerTasks =
    ::testing::AddGlobalTestEnvironment(new PlayerTasks);

}  // namespace
}  // namespace kiv::agent
