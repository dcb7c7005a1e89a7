/*
 * Checks the version texts against hand-built Values: missing versions, the modified flag,
 * revisions from either source, and the short revision. It also checks that this program's own
 * build carries a build time in the expected form and yields a one-line log summary.
 */
#include "buildinfo/buildinfo.h"

#include <regex>

#include <gtest/gtest.h>

namespace kiv::buildinfo {
namespace {

TEST(BuildinfoTest, TextsFollowTheValues) {
  struct Case {
    Values values;
    std::string release;
    std::string display;
    std::string summary;
  };
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  // Only the exact text "true" marks a build as modified, so "TRUE" and "yes" give no "+dev". A
  // missing version still shows "dev" with the revision.
  const Case cases[] = {
      {{}, "dev", "dev", "dev \u00B7 protocol 48"},
      {{"1.2.3", "abc", "true", "", {}}, "1.2.3+dev", "1.2.3+dev (abc)",
       "1.2.3+dev (abc) \u00B7 protocol 48"},
      {{"1.2.3", rev, "TRUE", "", {}}, "1.2.3", "1.2.3 (0123456)", "1.2.3 (0123456) \u00B7 protocol 48"},
      {{"1.2.3", rev, "yes", "2026-01-31T12:00:00Z", {}}, "1.2.3", "1.2.3 (0123456)",
       "1.2.3 (0123456) \u00B7 protocol 48\nBuilt 2026-01-31T12:00:00Z"},
      {{"", rev, "true", "", {}}, "dev", "dev (0123456)", "dev (0123456) \u00B7 protocol 48"},
      // Recorded settings stand in for a missing build-time revision, and
      // their modified flag replaces the build-time one.
      {{"2.0", "", "false", "", VCSSettings{rev, "true"}}, "2.0+dev", "2.0+dev (0123456)",
       "2.0+dev (0123456) \u00B7 protocol 48"},
      {{"2.0", "", "true", "", VCSSettings{rev, std::nullopt}}, "2.0+dev", "2.0+dev (0123456)",
       "2.0+dev (0123456) \u00B7 protocol 48"},
      {{"2.0", "", "true", "", VCSSettings{std::nullopt, "false"}}, "2.0", "2.0",
       "2.0 \u00B7 protocol 48"},
      // A build-time revision wins over the settings.
      {{"2.0", "fedcba9876", "", "", VCSSettings{rev, "true"}}, "2.0", "2.0 (fedcba9)",
       "2.0 (fedcba9) \u00B7 protocol 48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(Release(c.values), c.release);
    EXPECT_EQ(Display(c.values), c.display);
    EXPECT_EQ(Summary(c.values), c.summary);
  }
}

TEST(BuildinfoTest, OwnBuildCarriesItsTimeAndOneLogLine) {
  // The build time must be whole seconds in UTC with a "Z" suffix, and Built must have one.
  EXPECT_TRUE(std::regex_match(Built().buildTime,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The build-time line must start right after the Display text and the protocol part, so Summary
  // puts nothing between them.
  EXPECT_EQ(Summary().find("\nBuilt "), Display().size() + std::string(" \u00B7 protocol 48").size());
  EXPECT_EQ(SummaryLine().find('\n'), std::string::npos);
  // The line break becomes the same separator that precedes the protocol part.
  EXPECT_NE(SummaryLine().find(" \u00B7 protocol 48 \u00B7 Built "), std::string::npos);
}

}  // namespace
}  // namespace kiv::buildinfo
