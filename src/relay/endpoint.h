#ifndef KIV_RELAY_ENDPOINT_H_
#define KIV_RELAY_ENDPOINT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/crypto.h"

namespace kiv::relay {

// Where a relay server is and how it is recognised: a host of a-z, 0-9, "."
// and "-" (lower case, 1 to 253 bytes), a port from 1 to 65535 and the pin,
// the 64 lower-case hexadecimal digits of the SHA-256 of the relay's leaf
// certificate DER. A plain value.
struct Endpoint {
  std::string Host;
  uint16_t Port = 0;
  std::string Pin;

  // "host:port", the text under which the relay is shown and logged.
  std::string Address() const;

  // The relay's WebSocket address: "wss://host:port/relay/v1".
  std::string url() const;
};

// What an agent string names: the relay and the group's enrollment token,
// which travels beside the endpoint (1 to 256 bytes of "!" to "~").
struct AgentString {
  Endpoint endpoint;
  std::string token;
};

// Parses "HOST:PORT#PIN!TOKEN". The checks run in a fixed order and the
// first failing one gives its text, which is shown to the person as it is.
base::Result<AgentString> ParseAgentString(std::string_view text);

// Parses "HOST:PORT" and a pin into an Endpoint; the error is the address
// text or ParsePin's.
base::Result<Endpoint> ParseEndpoint(std::string_view address, std::string_view pin);

// A pin, with or without a lower-case "sha256:" prefix, as 64 lower-case
// hexadecimal characters.
base::Result<std::string> ParsePin(std::string_view pin);

// The lower-case hexadecimal SHA-256 of bytes (as a rule a DER
// SubjectPublicKeyInfo): how the relay names agents and viewers.
using net::Fingerprint;

}  // namespace kiv::relay

#endif  // KIV_RELAY_ENDPOINT_H_
