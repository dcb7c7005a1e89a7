/*
 * Builds the short system summary the hello carries. SystemFromProfile picks and formats fields
 * from a collected profile, Bounded cuts every text through Bound and caps both sizes, and
 * WriteJSON writes the result. Bound walks the UTF-8 one character at a time, so a byte limit
 * never splits a character.
 */
#include "relay/system_info.h"

#include <algorithm>

#include "base/utf8.h"
#include "relay/text.h"

namespace kiv::relay {

std::string Bound(std::string_view text, size_t limit) {
  std::string out;
  while (!text.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(text);
    std::string_view bytes = text.substr(0, d.size);
    text.remove_prefix(d.size);
    // Dropped characters take no room, so they do not count toward limit.
    if (d.rune == 0 || d.rune == '\n' || d.rune == '\r' || d.rune == base::utf8::kReplacement) continue;
    // Stopping rather than skipping keeps a later, shorter character from filling the gap: ab€c at
    // limit 3 gives ab.
    if (out.size() + bytes.size() > limit) break;
    out += bytes;
  }
  return out;
}

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

bool SystemMount(std::string_view mount) {
  if (mount == "/") return true;
  // The mount must be exactly three characters, so C:\Users does not count; the drive letter
  // matches in either case.
  return mount.size() == 3 && (mount[0] == 'C' || mount[0] == 'c') && mount.substr(1) == ":\\";
}

uint64_t SystemDiskFree(const std::vector<proto::Disk>& disks) {
  uint64_t free = 0;
  for (size_t i = 0; i < disks.size(); ++i) {
    // The last qualifying disk wins, and the first disk counts whatever its mount; a disk without
    // Free is skipped, even at /.
    if (disks[i].Free && (i == 0 || SystemMount(disks[i].Mount))) free = *disks[i].Free;
  }
  // Integer division rounds down, so 10.7 GiB gives 10 GiB; the later 2^60 cap is itself a whole
  // number of GiB.
  return free / kGiB * kGiB;
}

std::string OSVersionOf(const proto::Profile& p) {
  if (p.OSBuild.empty()) return p.OSVersion;
  return p.OSVersion + (p.OSVersion.empty() ? "" : " ") + "(" + p.OSBuild + ")";
}

}  // namespace

SystemInfo SystemFromProfile(std::string_view kivID, const proto::Profile& profile) {
  SystemInfo s;
  s.OS = profile.OS;
  s.OSVersion = OSVersionOf(profile);
  s.Model = std::string(TrimSpace(profile.Manufacturer + " " + profile.Model));
  s.CPU = profile.CPU;
  s.RAMBytes = profile.RAM;
  s.FreeDiskBytes = SystemDiskFree(profile.Disks);
  s.KivID = std::string(kivID);
  s.AgentVersion = profile.AgentVersion;
  s.LoggedInUser = profile.User;
  return s.Bounded();
}

SystemInfo SystemInfo::Bounded() const {
  SystemInfo b;
  b.OS = Bound(OS, 64);
  b.OSVersion = Bound(OSVersion, 128);
  b.Model = Bound(Model, 256);
  b.CPU = Bound(CPU, 256);
  b.RAMBytes = std::min(RAMBytes, kMaxReportedBytes);
  b.FreeDiskBytes = std::min(FreeDiskBytes, kMaxReportedBytes);
  b.KivID = Bound(KivID, 128);
  b.AgentVersion = Bound(AgentVersion, 64);
  b.LoggedInUser = Bound(LoggedInUser, 256);
  return b;
}

void SystemInfo::WriteJSON(base::json::Writer& w) const {
  w.BeginObject()
      .Member("os", OS)
      .Member("os_version", OSVersion)
      .Member("model", Model)
      .Member("cpu", CPU)
      .Member("ram_bytes", RAMBytes)
      .Member("free_disk_bytes", FreeDiskBytes)
      .Member("kiv_id", KivID)
      .Member("agent_version", AgentVersion)
      .Member("logged_in_user", LoggedInUser)
      .EndObject();
}

}  // namespace kiv::relay
