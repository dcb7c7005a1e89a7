/*
 * Turns the values fixed at build time into version texts. Built loads them once into a static.
 * revision picks the build-time revision, or else the recorded version-control settings. Release,
 * Display and Summary each build on the one before, and the no-argument forms apply them to this
 * program's own values.
 */
#include "buildinfo/buildinfo.h"

#include <fmt/format.h>

#include "buildinfo/build_values.h"

namespace kiv::buildinfo {
namespace {

constexpr size_t kShortRevision = 7;

Values Load() {
  // settings starts empty and is filled only when the build recorded version-control data.
  Values values{KIV_BUILD_VERSION, KIV_BUILD_REVISION, KIV_BUILD_MODIFIED, KIV_BUILD_TIME, {}};
  if (KIV_BUILD_VCS_KNOWN) {
    values.settings = VCSSettings{KIV_BUILD_VCS_REVISION, KIV_BUILD_VCS_MODIFIED};
  }
  return values;
}

}  // namespace

const Values& Built() {
  static const Values values = Load();
  return values;
}

Revision revision(const Values& values) {
  // A build-time revision takes its modified flag from the build-time value alone. Only the exact
  // text "true" counts as modified.
  if (!values.revision.empty()) return {values.revision, values.modified == "true"};
  std::string rev;
  std::string modified = values.modified;
  if (values.settings) {
    if (values.settings->revision) rev = *values.settings->revision;
    if (values.settings->modified) modified = *values.settings->modified;
  }
  return {rev, modified == "true"};
}

std::string Release(const Values& values) {
  if (values.version.empty()) return "dev";
  return revision(values).modified ? values.version + "+dev" : values.version;
}

std::string Display(const Values& values) {
  const std::string rev = revision(values).revision;
  if (rev.empty()) return Release(values);
  // The revision is cut to kShortRevision characters, so a 40-character hash shows as its first 7.
  return fmt::format("{} ({})", Release(values), rev.substr(0, kShortRevision));
}

std::string Summary(const Values& values) {
  std::string summary = fmt::format("{} \u00B7 protocol {}", Display(values), kProtocol);
  if (!values.buildTime.empty()) summary += "\nBuilt " + values.buildTime;
  return summary;
}

std::string Release() { return Release(Built()); }
std::string Display() { return Display(Built()); }
std::string Summary() { return Summary(Built()); }

std::string SummaryLine() {
  std::string line = Summary();
  if (const size_t n = line.find('\n'); n != std::string::npos) line.replace(n, 1, " \u00B7 ");
  return line;
}

}  // namespace kiv::buildinfo
