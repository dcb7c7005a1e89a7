#ifndef KIV_PROTO_PROFILE_H_
#define KIV_PROTO_PROFILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "proto/bytes.h"
#include "proto/types.h"

namespace kiv::proto {

// A mounted local volume.
struct Disk {
  std::string Mount;
  uint64_t Size = 0;
  std::optional<uint64_t> Free;  // absent when unknown
  std::string Media;             // "SSD", "HDD" or empty
  bool operator==(const Disk&) const = default;
};

// A network interface.
struct Network {
  std::vector<std::string> IPs;
  std::string MAC;
  std::string Name;
  uint64_t Speed = 0;
  std::vector<std::string> Gateways;
  std::string WiFi;
  bool operator==(const Network&) const = default;
};

// A graphics processor.
struct GPU {
  std::string Name;
  std::string Driver;
  bool operator==(const GPU&) const = default;
};

// An active display, sized as it is oriented.
struct Display {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Scale = 0;  // pixels per point in percent
  uint32_t Refresh = 0;
  bool Primary = false;
  bool operator==(const Display&) const = default;
};

// The battery.
struct Power {
  uint8_t Percent = 0;
  bool OnAC = false;
  bool operator==(const Power&) const = default;
};

// What kind of Mac a viewer is looking at. Every member is left out of the
// JSON when it is zero, empty or absent.
struct Profile {
  std::string OS;
  std::string OSVersion;
  std::string OSBuild;
  int64_t LastBoot = 0;
  std::string AgentVersion;
  std::string Manufacturer;
  std::string Model;
  std::string CPU;
  uint32_t Cores = 0;
  uint64_t RAM = 0;
  std::vector<Disk> Disks;
  std::vector<Network> Networks;
  std::string User;
  std::vector<GPU> GPUs;
  std::vector<Display> Displays;
  std::optional<proto::Power> Power;

  // The bounds and rules, in a fixed order; the first broken one's error.
  base::Error Validate() const;
  // A copy with only the members of the first schema.
  Profile Schema1() const;
  // The profile's JSON.
  std::string JSON() const;
  // Normalises one collected text: invalid bytes dropped, control
  // characters made blanks, white space trimmed, at most 256 characters kept.
  // (A member, because the catalogue's Text message owns the plain name.)
  static std::string Text(std::string_view text);
  bool operator==(const Profile&) const = default;
};

// A profile for a viewer, as schema 1 (reduced) or 2 (whole).
struct SystemProfile {
  static constexpr MsgType kType = MsgType::SystemProfile;

  proto::Profile Profile;
  uint8_t Schema = 2;

  base::Error encodePayload(std::vector<uint8_t>& out) const;
  // decodeSystemProfile.
  static base::Result<SystemProfile> Decode(const Bytes& payload);
  bool operator==(const SystemProfile&) const = default;
};

}  // namespace kiv::proto

#endif  // KIV_PROTO_PROFILE_H_
