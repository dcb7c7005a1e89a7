#ifndef KIV_RELAY_VIEWER_TRUST_H_
#define KIV_RELAY_VIEWER_TRUST_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/wait.h"
#include "net/x509.h"

namespace kiv::relay {

// The object identifier of the AI grant extension.
inline constexpr std::string_view kAIGrantOID = "2.25.1977284521";

// The refusal of a viewer this computer does not trust, compared by identity.
const base::Error& ErrNotTrusted();  // "viewer is not trusted by this computer"

// A clock difference with the relay. Skew is the relay's time minus the
// computer's; AtLeast says the difference is at least Skew; Computer names
// whose clock it is about, empty meaning this computer.
struct ClockError {
  base::Duration Skew{};
  bool AtLeast = false;
  std::string Computer;

  // Tells whose clock is how far ahead of or behind the relay's, and how to
  // set it right.
  std::string Error() const;

  // The same difference, about the computer described.
  ClockError For(std::string computer) const;
};

// An error value with the text of c that carries c for As<ClockError>().
base::Error ClockErrorOf(ClockError c);

// A group CA as the relay sends it: its ID and its DER certificate.
struct CA {
  std::string ID;
  net::Bytes Certificate;
};

// The CAs' parsed certificates in order; one that does not parse is left out.
std::vector<net::Certificate> ParseCAs(const std::vector<CA>& cas);

// Whether cert is present and carries an AI grant extension, critical or not.
bool IsAICertificate(const net::Certificate& cert);

// The time the relay issued cert, on the relay's clock: NotAfter less 1
// minute for an AI certificate, NotBefore plus 5 minutes for any other.
net::WallTime Issued(const net::Certificate& cert);

// The viewer's canonical e-mail when cert, no AI certificate, is a client
// certificate issued under one of cas for exactly one canonical e-mail that
// is in members and in trusted, valid at time (expired by at most 5
// minutes). A certificate not yet valid gives a ClockError; every other
// refusal is ErrNotTrusted.
base::Result<std::string> VerifyViewer(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                       const std::vector<std::string>& members, const std::vector<std::string>& trusted,
                                       net::WallTime time);

// VerifyViewer's trust and time checks for any certificate, with the slack
// allowed before NotBefore and after NotAfter.
base::Result<std::string> verifyViewer(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                       const std::vector<std::string>& members, const std::vector<std::string>& trusted,
                                       net::WallTime time, base::Duration slackBefore, base::Duration slackAfter);

// The checks without the viewer certificate's own validity period: the
// canonical e-mail, or ErrNotTrusted. The chain is judged with each CA that
// is in time and signed cert as the only anchor, at time moved into both
// validity periods.
base::Result<std::string> trustViewer(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                      const std::vector<std::string>& members, const std::vector<std::string>& trusted,
                                      net::WallTime time);

// trustViewer that tolerates one unknown critical extension (a dotted OID)
// in the chain; empty tolerates none.
base::Result<std::string> trustViewerAllowing(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                              const std::vector<std::string>& members,
                                              const std::vector<std::string>& trusted, net::WallTime time,
                                              std::string_view allowedCriticalExtension);

// No error when time lies within cert's validity widened by the slacks; a
// ClockError (AtLeast) when it lies before, ErrNotTrusted when after.
base::Error inTime(const net::Certificate& cert, net::WallTime time, base::Duration slackBefore,
                   base::Duration slackAfter);

}  // namespace kiv::relay

#endif  // KIV_RELAY_VIEWER_TRUST_H_
