#include "setupoptions/options.h"

#include <gtest/gtest.h>

namespace kiv::setupoptions {
namespace {

TEST(SetupOptions, AllIsAFreshCopyInTableOrder) {
  std::vector<Option> options = All();
  ASSERT_EQ(options.size(), 5u);
  const char* keys[] = {"banner", "text_clipboard", "grayscale_fonts", "shell", "silent"};
  for (size_t i = 0; i < options.size(); ++i) EXPECT_EQ(options[i].Key, keys[i]);
  EXPECT_TRUE(options[0].DefaultOn);
  EXPECT_TRUE(options[1].DefaultOn);
  EXPECT_FALSE(options[3].DefaultOn);
  EXPECT_TRUE(options[4].SetupOnly);
  EXPECT_FALSE(options[3].SetupOnly);
  EXPECT_EQ(options[1].Label(3), "Text clipboard");
  EXPECT_EQ(options[3].Help, "Allow a remote shell session.");

  options[3].Labels[2] = "changed";
  EXPECT_EQ(All()[3].Label(2), "Shell access");
}

}  // namespace
}  // namespace kiv::setupoptions
