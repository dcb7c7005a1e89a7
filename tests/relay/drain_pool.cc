// Ends the callback pool once every test has run, as the agent's main does
// before it returns: a callback still closing a connection must not run
// while the process's exit tears down the static objects and the TLS
// library it uses.
#include <gtest/gtest.h>

#include <chrono>

#include "base/pool.h"

namespace {

class DrainPool final : public ::testing::Environment {
 public:
  void TearDown() override { kiv::base::StopPool(std::chrono::seconds(20)); }
};

[[maybe_unused]] ::testing::Environment* const kDrainPool = ::testing::AddGlobalTestEnvironment(new DrainPool);

}  // namespace
