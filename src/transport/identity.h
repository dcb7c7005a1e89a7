#ifndef KIV_TRANSPORT_IDENTITY_H_
#define KIV_TRANSPORT_IDENTITY_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "net/tls.h"

namespace kiv::transport {

// The application protocol of session channels, "kiv-remote/48", carrying
// the frame's protocol number.
std::string SessionProtocol();

// The application protocol of the update channel.
inline constexpr std::string_view kUpdateProtocol = "kiv-remote-update/1";

// The file of the agent's identity inside its identity directory.
inline constexpr std::string_view kAgentIdentityFile = "agent.pem";

// Loads the TLS identity in directory/fileName, creating it on first use: a
// self-signed ECDSA P-256 certificate for commonName with the one extended
// key usage given (a dotted OID), and its key, as two PEM blocks. The folder
// is made with mode 0700 and the file with mode 0600; the file only ever
// appears whole, and an identity another process created at the same moment
// is read back instead of replaced. An existing file is never rewritten: one
// that does not hold a certificate and its matching key gives
// "agent identity: ...". Returns the server configuration of TLS 1.3 with
// the session and update protocols and no client certificate requested. The
// private key never leaves the returned value and the file.
base::Result<net::TlsServerConfig> identityTLS(const std::string& directory, std::string_view fileName,
                                               const std::string& commonName, std::string_view extKeyUsage);

// identityTLS with "agent.pem" and server authentication: the agent's own
// identity, as the serving loop and home-join load it.
base::Result<net::TlsServerConfig> AgentTLS(const std::string& directory, const std::string& commonName);

// The Kiv ID of a configuration's first certificate: the first three
// characters of its key fingerprint, a hyphen and the next three ("3fa-9c1").
base::Result<std::string> KivID(const net::TlsServerConfig& config);

}  // namespace kiv::transport

#endif  // KIV_TRANSPORT_IDENTITY_H_
