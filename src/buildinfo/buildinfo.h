#ifndef KIV_BUILDINFO_BUILDINFO_H_
#define KIV_BUILDINFO_BUILDINFO_H_

#include <optional>
#include <string>
#include <string_view>

namespace kiv::buildinfo {

// The protocol number the summary shows.
inline constexpr int kProtocol = 48;

// The version-control settings a build recorded, when it recorded any.
struct VCSSettings {
  std::optional<std::string> revision;  // "vcs.revision"
  std::optional<std::string> modified;  // "vcs.modified"
};

// The values fixed when the program is built; each may be empty.
struct Values {
  std::string version;
  std::string revision;
  std::string modified;
  std::string buildTime;
  std::optional<VCSSettings> settings;
};

// The values this program was built with.
const Values& Built();

// The source revision and whether the sources were modified: the build-time
// revision when it is set, else the recorded version-control settings.
struct Revision {
  std::string revision;
  bool modified = false;
};
Revision revision(const Values& values);

// "dev" without a version, else the version with "+dev" when modified.
std::string Release(const Values& values);

// Release, then " (" the first 7 characters of the revision ")" when known.
std::string Display(const Values& values);

// "<Display> · protocol 48", then a line break, "Built " and the build time
// when it is known.
std::string Summary(const Values& values);

// The same for this program's own values.
std::string Release();
std::string Display();
std::string Summary();

// Summary with the line break replaced by " · ", for log lines.
std::string SummaryLine();

}  // namespace kiv::buildinfo

#endif  // KIV_BUILDINFO_BUILDINFO_H_
