#ifndef KIV_SERVICECONFIG_SETTINGS_H_
#define KIV_SERVICECONFIG_SETTINGS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/wall_time.h"
#include "net/crypto.h"

// The relay settings as settings.json holds them. Every type here is a plain
// value; the field order is the order in which the file writes the keys.
namespace kiv::serviceconfig {

// The service options. The agent keeps them unchanged for the tools that
// read the file; it does not act on them itself.
struct Options {
  std::string Description;
  bool Ask = false;
  int64_t TimeoutSeconds = 30;
  bool AllowOnTimeout = false;
  bool Banner = true;
  bool Clipboard = true;
  bool GrayscaleFonts = false;
  bool PowerShell = false;
  uint16_t Port = 4771;

  bool operator==(const Options&) const = default;
};

// A viewer admitted by its key while no relay is configured.
struct Viewer {
  std::string Name;
  // 64 lower-case hexadecimal digits of its key's SHA-256.
  std::string Fingerprint;
  // The zero time when never seen.
  base::WallTime LastSeen;

  bool operator==(const Viewer&) const = default;
};

// The relay this computer logs in to.
struct Relay {
  // "host:port" in canonical form: lower-case host, port without leading
  // zeros.
  std::string Address;
  // The relay certificate's SHA-256, 64 lower-case hexadecimal digits.
  std::string Pin;
  // The group enrollment token; empty once the computer is enrolled.
  std::string Enroll;
  // The trusted e-mail list in canonical form, in the order given.
  std::vector<std::string> Emails;

  bool operator==(const Relay&) const = default;
};

// A home group membership, kept as it was stored.
struct Membership {
  net::Bytes RootDER;
  net::Bytes LeafDER;

  bool operator==(const Membership&) const = default;
};

// The whole file. The options stand at the top level of the object, between
// Revision and Viewers, hence the base record.
struct Settings : Options {
  uint64_t Revision = 1;
  // Absent (null) and empty ([]) are kept apart, as the file tells them.
  std::optional<std::vector<Viewer>> Viewers;
  std::optional<serviceconfig::Relay> Relay;
  std::optional<Membership> Home;

  bool operator==(const Settings&) const = default;
};

// The canonical form of a key fingerprint: text trimmed and in lower case,
// which must be 64 hexadecimal digits; otherwise ErrBadFingerprint.
base::Result<std::string> Fingerprint(std::string_view text);

// "fingerprint must contain 64 hexadecimal characters", compared by identity.
const base::Error& ErrBadFingerprint();

// The options' rules: a one-line description of at most 100 characters, a
// port other than 0 and a timeout of 5 to 120 seconds.
base::Error ValidateOptions(const Options& options);

// Every rule of the settings, checked in a fixed order; the first failure is
// returned.
base::Error Validate(const Settings& settings);

// settings.json's bytes: two-space indentation, no final line break.
std::string EncodeSettings(const Settings& settings);

// Reads text over the defaults: keys matched without regard to case (an
// exact match wins), unknown keys ignored, null keeping the default. Does not
// validate.
base::Result<Settings> DecodeSettings(std::string_view text);

}  // namespace kiv::serviceconfig

#endif  // KIV_SERVICECONFIG_SETTINGS_H_
