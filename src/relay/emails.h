#ifndef KIV_RELAY_EMAILS_H_
#define KIV_RELAY_EMAILS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv::relay {

// The most addresses, and the most bytes of addresses together, that a
// trusted e-mail list may hold.
inline constexpr size_t kMaxTrustedEmails = 64;
inline constexpr size_t kMaxTrustedEmailBytes = 8192;

// The canonical form of one e-mail address: a bare RFC 5322 address (no
// display name, brackets, comments or quoting) of 1 to 254 printable ASCII
// bytes with exactly one at sign, returned with its domain in lower case and
// its local part as given. Any failure: "invalid email address".
base::Result<std::string> Email(std::string_view address);

// The trusted e-mail list of addresses: each entry trimmed and made canonical,
// duplicates dropped keeping the first, at most kMaxTrustedEmails addresses
// and kMaxTrustedEmailBytes bytes. The first bad entry fails the call with
// its text quoted as given; an empty input gives an empty list.
base::Result<std::vector<std::string>> Emails(const std::vector<std::string>& addresses);

}  // namespace kiv::relay

#endif  // KIV_RELAY_EMAILS_H_
