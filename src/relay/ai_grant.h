#ifndef KIV_RELAY_AI_GRANT_H_
#define KIV_RELAY_AI_GRANT_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/wait.h"
#include "net/x509.h"

namespace kiv::relay {

// The relay's answer to a renewal of a grant it withdrew, compared by
// identity.
const base::Error& ErrRevoked();  // "the relay revoked this AI grant"

// What an AI viewer may do and reach, read from the critical grant extension
// of its certificate. A plain value.
struct AIGrant {
  // Rights bits; 64 is accepted and allows nothing.
  static constexpr uint32_t Picture = 1;  // screen and still sessions
  static constexpr uint32_t Assist = 2;   // pointing and asking on the screen
  static constexpr uint32_t Control = 4;  // mouse and keyboard input
  static constexpr uint32_t Shell = 8;    // shell sessions
  static constexpr uint32_t Sync = 16;    // the sync channel
  static constexpr uint32_t LAN = 32;     // connecting over the local network

  int64_t Version = 0;
  std::string Account;
  std::string Revision;
  std::string Name;
  std::string ParentName;
  int64_t Rights = 0;
  // "g:" and a group ID, or "m:" and a computer's key fingerprint.
  std::vector<std::string> Targets;

  // "Name (AI) for ParentName".
  std::string Label() const;

  // Whether Targets holds "m:" with fingerprint or "g:" with groupID, exactly.
  bool PermitsTarget(std::string_view groupID, std::string_view fingerprint) const;

  // Whether every bit of mask is in Rights.
  bool Allows(uint32_t mask) const;

  bool operator==(const AIGrant&) const = default;
};

// Whether both grants are absent, or both present with every field equal and
// the targets in the same order.
bool Same(const std::optional<AIGrant>& a, const std::optional<AIGrant>& b);

// The grant held by the DER value of a grant extension: one SEQUENCE of
// version 1, account and revision IDs, name and parent name, rights 0 to 127
// and at most 32 targets, with no byte after it. Any fault gives
// ErrNotTrusted.
base::Result<AIGrant> decodeAIGrant(std::span<const uint8_t> value);

// The grant of cert's first grant extension, which must be critical; any
// fault gives ErrNotTrusted.
base::Result<AIGrant> parseAIGrant(const net::Certificate& cert);

// An AI viewer that passed the checks: its canonical e-mail and its grant.
struct AIViewer {
  std::string Email;
  AIGrant Grant;
};

// The grant and the checks of trustViewer for an AI certificate, which lives
// at most 6 minutes; the grant extension is the one unknown critical
// extension tolerated. No time checks. Errors: ErrNotTrusted.
base::Result<AIViewer> TrustAIViewer(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                     const std::vector<std::string>& members, const std::vector<std::string>& trusted,
                                     net::WallTime time);

// TrustAIViewer and the validity period widened by slack on both sides; a
// certificate not yet valid, or issued after time plus slack, gives a
// ClockError.
base::Result<AIViewer> VerifyAIViewer(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                      const std::vector<std::string>& members, const std::vector<std::string>& trusted,
                                      net::WallTime time, base::Duration slack);

}  // namespace kiv::relay

#endif  // KIV_RELAY_AI_GRANT_H_
