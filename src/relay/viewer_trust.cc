#include "relay/viewer_trust.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/gofmt.h"
#include "relay/emails.h"

namespace kiv::relay {

namespace {

using std::chrono::minutes;

// How far a CA's NotBefore may lie ahead of the time and the CA still count.
constexpr base::Duration kCaEarlySlack = minutes(5);

// How long after NotAfter an ordinary viewer certificate is still accepted.
constexpr base::Duration kExpirySlack = minutes(5);

// A duration in one unit with its fraction, computed as whole units plus the
// remainder so that rounding at the printed precision is exact.
double InUnits(base::Duration d, base::Duration unit) {
  int64_t whole = d.count() / unit.count();
  int64_t rest = d.count() % unit.count();
  return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(unit.count());
}

// "9.5 seconds", "90 seconds", "6 minutes", "3 hours".
std::string RoughSize(base::Duration skew) {
  int64_t n = skew.count();
  base::Duration size(n == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                                                               : (n < 0 ? -n : n));
  using std::chrono::hours;
  using std::chrono::seconds;
  if (size < seconds(10)) return base::gofmt::Fixed(InUnits(size, seconds(1)), 1) + " seconds";
  if (size < minutes(2)) return base::gofmt::Fixed(InUnits(size, seconds(1)), 0) + " seconds";
  if (size < hours(2)) return base::gofmt::Fixed(InUnits(size, minutes(1)), 0) + " minutes";
  return base::gofmt::Fixed(InUnits(size, hours(1)), 0) + " hours";
}

// t moved into cert's validity period. The chain check counts whole seconds
// and takes a certificate as expired from its NotAfter second on, so the
// latest time used is the second before it (never before NotBefore).
net::WallTime IntoValidity(net::WallTime t, const net::Certificate& cert) {
  net::WallTime earliest = cert.NotBefore();
  net::WallTime latest = std::max(earliest, cert.NotAfter() - std::chrono::seconds(1));
  if (t < earliest) return earliest;
  if (t > latest) return latest;
  return t;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The single e-mail of a client certificate fit for a relayed viewer, or "".
std::string ViewerEmail(const net::Certificate& cert) {
  if (!cert || cert.IsCA()) return "";
  std::vector<std::string> emails = cert.EmailAddresses();
  if (emails.size() != 1) return "";
  if (cert.KeyUsageBits() != net::kKeyUsageDigitalSignature) return "";
  if (cert.ExtKeyUsages() != std::vector<std::string>{std::string(net::kOidClientAuth)}) return "";
  base::Result<std::string> canonical = Email(emails.front());
  if (!canonical.ok() || *canonical != emails.front()) return "";
  return emails.front();
}

// Whether ca may vouch for cert at time: a CA in time that signed it.
bool CandidateCa(const net::Certificate& ca, const net::Certificate& cert, net::WallTime time) {
  if (!ca || !ca.IsCA() || !cert.CheckSignatureFrom(ca)) return false;
  return time <= ca.NotAfter() && time >= ca.NotBefore() - kCaEarlySlack;
}

bool ChainVerifies(const net::Certificate& cert, const net::Certificate& ca, net::WallTime time,
                   std::string_view allowedCriticalExtension) {
  net::VerifyOptions options;
  options.roots.Add(ca);
  // Moving the time into both validity periods leaves expiry out of the chain
  // check: the viewer's period is judged by inTime and the CA's above.
  options.time = IntoValidity(IntoValidity(time, cert), ca);
  options.purpose = net::Purpose::kClientAuth;
  options.allowedCriticalExtension = std::string(allowedCriticalExtension);
  return net::Verify(cert, options).ok();
}

}  // namespace

const base::Error& ErrNotTrusted() {
  static const base::Error& err =
      *new base::Error(base::Error::Sentinel("viewer is not trusted by this computer"));
  return err;
}

std::string ClockError::Error() const {
  return fmt::format(
      "{}'s clock is {}{} {} the relay's; set it right (Windows: Settings \u2192 Time & language \u2192 "
      "Date & time \u2192 Sync now)",
      Computer.empty() ? "this computer" : Computer, AtLeast ? "at least " : "", RoughSize(Skew),
      Skew < base::Duration::zero() ? "ahead of" : "behind");
}

ClockError ClockError::For(std::string computer) const {
  ClockError c = *this;
  c.Computer = std::move(computer);
  return c;
}

base::Error ClockErrorOf(ClockError c) {
  std::string text = c.Error();
  return base::Error::Typed(std::move(c), std::move(text));
}

std::vector<net::Certificate> ParseCAs(const std::vector<CA>& cas) {
  std::vector<net::Certificate> out;
  for (const CA& ca : cas) {
    base::Result<net::Certificate> cert = net::Certificate::FromDer(ca.Certificate);
    if (cert.ok()) out.push_back(std::move(*cert));
  }
  return out;
}

bool IsAICertificate(const net::Certificate& cert) { return cert && cert.FindExtension(kAIGrantOID).has_value(); }

net::WallTime Issued(const net::Certificate& cert) {
  if (IsAICertificate(cert)) return cert.NotAfter() - minutes(1);
  return cert.NotBefore() + minutes(5);
}

base::Result<std::string> VerifyViewer(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                       const std::vector<std::string>& members, const std::vector<std::string>& trusted,
                                       net::WallTime time) {
  if (IsAICertificate(cert)) return ErrNotTrusted();
  return verifyViewer(cert, cas, members, trusted, time, base::Duration::zero(), kExpirySlack);
}

base::Result<std::string> verifyViewer(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                       const std::vector<std::string>& members, const std::vector<std::string>& trusted,
                                       net::WallTime time, base::Duration slackBefore, base::Duration slackAfter) {
  KIV_ASSIGN_OR_RETURN(std::string email, trustViewer(cert, cas, members, trusted, time));
  KIV_RETURN_IF_ERROR(inTime(cert, time, slackBefore, slackAfter));
  return email;
}

base::Result<std::string> trustViewer(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                      const std::vector<std::string>& members, const std::vector<std::string>& trusted,
                                      net::WallTime time) {
  return trustViewerAllowing(cert, cas, members, trusted, time, "");
}

base::Result<std::string> trustViewerAllowing(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                              const std::vector<std::string>& members,
                                              const std::vector<std::string>& trusted, net::WallTime time,
                                              std::string_view allowedCriticalExtension) {
  std::string email = ViewerEmail(cert);
  if (email.empty() || !Contains(members, email) || !Contains(trusted, email)) return ErrNotTrusted();
  for (const net::Certificate& ca : cas) {
    if (!CandidateCa(ca, cert, time)) continue;
    if (ChainVerifies(cert, ca, time, allowedCriticalExtension)) return email;
  }
  return ErrNotTrusted();
}

base::Error inTime(const net::Certificate& cert, net::WallTime time, base::Duration slackBefore,
                   base::Duration slackAfter) {
  if (time < cert.NotBefore() - slackBefore) {
    return ClockErrorOf(ClockError{Issued(cert) - time, true, ""});
  }
  if (time > cert.NotAfter() + slackAfter) return ErrNotTrusted();
  return base::Error();
}

}  // namespace kiv::relay
