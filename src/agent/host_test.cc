/*
 * Checks how the agent's host name is cleaned up and how the identity folder is built from HOME.
 * The identity test changes HOME, so it puts the saved value back at the end; if HOME was unset to
 * begin with, it stays unset.
 */
#include "agent/host.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace kiv::agent {
namespace {

TEST(AgentHostname, LocalSuffixAndFallback) {
  EXPECT_EQ(hostnameFrom(std::string("studio.local")), "studio");
  EXPECT_EQ(hostnameFrom(std::string("studio.LOCAL")), "studio.LOCAL");
  // Only one trailing ".local" is removed, so a doubled suffix keeps its first copy; ".local"
  // alone leaves an empty name, which falls back to "mac".
  EXPECT_EQ(hostnameFrom(std::string("a.local.local")), "a.local");
  EXPECT_EQ(hostnameFrom(std::string(".local")), "mac");
  EXPECT_EQ(hostnameFrom(std::string("")), "mac");
  EXPECT_EQ(hostnameFrom(base::Error("unreadable")), "mac");
  EXPECT_FALSE(agentHostname().empty());
}

TEST(IdentityDirectory, UnderApplicationSupportOrHomeError) {
  const char* saved = getenv("HOME");
  std::string keep = saved ? saved : "";
  setenv("HOME", "/tmp/kiv-home", 1);
  base::Result<std::string> dir = identityDirectory();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, "/tmp/kiv-home/Library/Application Support/KivRemote");
  unsetenv("HOME");
  EXPECT_FALSE(identityDirectory().ok());
  if (saved) setenv("HOME", keep.c_str(), 1);
}

}  // namespace
}  // namespace kiv::agent
