/*
 * Checks that the hook gives empty labels until it is installed, and that afterwards it follows
 * the option table for each target, with target names and keys matched case-sensitively.
 */
#include "agent/option_labels.h"

#include <gtest/gtest.h>

#include "agentui/option_labels.h"

namespace kiv::agent {
namespace {

using agentui::optionLabelHook;

TEST(OptionLabels, EmptyUntilInstalledThenFromTheTable) {
  // One test, since the hook is process-wide: before and after installing.
  EXPECT_EQ(optionLabelHook("mac", "shell"), "");
  // Before useOptionLabels runs, even pairs that get a label later answer empty.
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
  // An empty label stands both for an option the target lacks and for an unknown target or key, so
  // the table does not tell these apart.
  for (const Case& c : cases) {
    EXPECT_EQ(optionLabelHook(c.target, c.key), c.label) << c.target << " " << c.key;
  }
}

}  // namespace
}  // namespace kiv::agent
