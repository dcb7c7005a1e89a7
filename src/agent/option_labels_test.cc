#include "agent/option_labels.h"

#include <gtest/gtest.h>

namespace kiv::agent {
namespace {

TEST(OptionLabels, EmptyUntilInstalledThenFromTheTable) {
  // One test, since the hook is process-wide: before and after installing.
  EXPECT_EQ(optionLabelHook("mac", "shell"), "");
  EXPECT_EQ(optionLabelHook("service", "banner"), "");

  useOptionLabels();
  struct Case {
    const char* target;
    const char* key;
    const char* label;
  } cases[] = {
      {"mac", "text_clipboard", "Share text clipboard"},
      {"mac", "shell", "Shell access"},
      {"service", "shell", "PowerShell access"},
      {"portable", "shell", "Shell access"},
      {"service", "banner", "Show connection banner"},
      {"portable", "banner", ""},
      {"portable", "grayscale_fonts", "Grayscale font smoothing"},
      {"mac", "grayscale_fonts", ""},
      {"portable", "silent", "Silent"},
      {"mac", "silent", ""},
      {"desktop", "shell", ""},
      {"Mac", "shell", ""},
      {"mac", "Shell", ""},
      {"mac", "", ""},
      {"", "shell", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(optionLabelHook(c.target, c.key), c.label) << c.target << " " << c.key;
  }
}

TEST(OptionLabels, AllIsAFreshCopyInTableOrder) {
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
}  // namespace kiv::agent
