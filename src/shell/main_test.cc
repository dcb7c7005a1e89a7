// The shell tests' entry: the binary also serves as the agent's executable
// for the sessions it starts, so it answers the leader's and the lifeline's
// arguments first; a root run goes on as the test user.
#include <gtest/gtest.h>

#include <string_view>

#include "shell/test_user.h"
#include "shell/tree.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == kiv::shell::kLeaderArg) {
    return kiv::shell::RunLeader(argc, argv);
  }
  if (argc > 1 && std::string_view(argv[1]) == kiv::shell::kLifelineArg) {
    return kiv::shell::RunLifeline(argc, argv);
  }
  int status = kiv::shell::testing::RunAsTestUser(argc, argv);
  if (status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
