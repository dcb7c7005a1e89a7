#ifndef KIV_HOMEGROUP_TRUST_H_
#define KIV_HOMEGROUP_TRUST_H_

#include <span>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "net/x509.h"

namespace kiv::homegroup {

// Texts of the home group's failures, as the person or the log sees them.
inline constexpr std::string_view kNotRegularFile = "Choose a regular home group file.";
inline constexpr std::string_view kInvalidGroupFile = "Invalid or expired Kiv Remote home group file.";
inline constexpr std::string_view kMissingIdentity = "missing local identity certificate";
inline constexpr std::string_view kInvalidRoot = "invalid or expired home CA";
inline constexpr std::string_view kInvalidRootKey = "invalid home CA key";
inline constexpr std::string_view kLeafMismatch = "the home certificate does not match the local identity";
inline constexpr std::string_view kInvalidMembership = "invalid saved home group membership";
inline constexpr std::string_view kOtherGroup =
    "This computer is in a different home group. Load its home group file or ask its administrator for access.";

// Parses der as a home group root valid at now: a self-issued CA (valid basic
// constraints, certificate signing, its own signature verifying) inside its
// validity window, else kInvalidRoot; its key must be ECDSA on P-256, else
// kInvalidRootKey.
base::Result<net::Certificate> ParseRoot(std::span<const uint8_t> der, net::WallTime now);

// No error when cert is a non-CA leaf with exactly the one extended key usage
// usage (server or client authentication, as a dotted OID), digital
// signature among its key usages, whose only path under roots (no
// intermediates) at now, for that usage, is the leaf and one root. Any
// failure gives kOtherGroup.
base::Error Verify(const net::Certificate& cert, const net::CertPool& roots, std::string_view usage,
                   net::WallTime now);

}  // namespace kiv::homegroup

#endif  // KIV_HOMEGROUP_TRUST_H_
