#ifndef KIV_RELAY_SYSTEM_INFO_H_
#define KIV_RELAY_SYSTEM_INFO_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "proto/profile.h"

namespace kiv::relay {

// The largest size SystemInfo reports, in bytes (2^60).
inline constexpr uint64_t kMaxReportedBytes = uint64_t{1} << 60;

// The short system summary the relay lists the computers of a group with.
// Every text has a byte limit and both sizes are at most kMaxReportedBytes
// once the summary went through Bounded.
struct SystemInfo {
  std::string OS;         // at most 64 bytes
  std::string OSVersion;  // version and build, at most 128 bytes
  std::string Model;      // maker and model, at most 256 bytes
  std::string CPU;        // at most 256 bytes
  uint64_t RAMBytes = 0;
  uint64_t FreeDiskBytes = 0;  // a whole number of GiB
  std::string KivID;           // at most 128 bytes
  std::string AgentVersion;    // at most 64 bytes
  std::string LoggedInUser;    // at most 256 bytes

  // A copy within the limits: texts cut by Bound, sizes capped.
  SystemInfo Bounded() const;

  // Writes the summary as one JSON object carrying every key, empty or not,
  // in field order: os, os_version, model, cpu, ram_bytes, free_disk_bytes,
  // kiv_id, agent_version, logged_in_user.
  void WriteJSON(base::json::Writer& w) const;

  bool operator==(const SystemInfo&) const = default;
};

// The bounded summary of a collected profile, under the agent's Kiv ID. The
// free space is that of the system disk: the last disk with known free space
// that is the first in the list or mounted at "/" or "C:\", rounded down to
// whole GiB; 0 when there is none.
SystemInfo SystemFromProfile(std::string_view kivID, const proto::Profile& profile);

// text cut to at most limit bytes: NUL, LF, CR and U+FFFD (every invalid
// byte counting as one) are dropped, and the text ends before the first
// character that would not fit whole.
std::string Bound(std::string_view text, size_t limit);

}  // namespace kiv::relay

#endif  // KIV_RELAY_SYSTEM_INFO_H_
