/*
 * Parses the relay text a person enters. ParseAgentString splits "HOST:PORT#PIN!TOKEN" at the
 * first "#" and the first "!" after it, and checks the token first. It then hands address and pin
 * to ParseEndpoint, which checks port, then host, then the pin through ParsePin. The first failing
 * check returns its fixed message below, so the order of checks decides what the person sees.
 */
#include "relay/endpoint.h"

#include <fmt/format.h>

#include "relay/text.h"

namespace kiv::relay {

namespace {

constexpr size_t kMaxHostBytes = 253;
constexpr size_t kMaxTokenBytes = 256;
constexpr std::string_view kPinPrefix = "sha256:";

const char kLookText[] = "the agent string must look like HOST:4223#PIN!TOKEN";
const char kViewerStringText[] =
    "this is a viewer's relay string; a computer needs the agent string of its group, "
    "HOST:4223#PIN!TOKEN";
const char kNoTokenText[] = "the agent string has no group token";
const char kBadTokenText[] = "the agent string has an invalid group token";
const char kAddressText[] = "the relay address must be HOST:PORT";
const char kPinText[] = "the relay pin must be sha256: followed by 64 hexadecimal characters";

bool HostByte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

// A decimal port from 1 to 65535; leading zeros are fine, a sign is not.
bool ParsePort(std::string_view text, uint16_t* port) {
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Checking after each digit keeps value at most 65535 before the next multiply, so even a
    // twenty-digit port cannot overflow. "0000080" gives 80.
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  if (value == 0) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool ValidToken(std::string_view token) {
  for (char c : token) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

}  // namespace

std::string Endpoint::Address() const { return fmt::format("{}:{}", Host, Port); }

std::string Endpoint::url() const { return "wss://" + Address() + "/relay/v1"; }

base::Result<AgentString> ParseAgentString(std::string_view text) {
  text = TrimSpace(text);
  size_t hash = text.find('#');
  if (hash == std::string_view::npos) return base::Error(kLookText);
  std::string_view address = text.substr(0, hash);
  std::string_view rest = text.substr(hash + 1);
  size_t bang = rest.find('!');
  if (bang == std::string_view::npos) return base::Error(kViewerStringText);
  std::string_view pin = rest.substr(0, bang);
  // Only the first "!" splits, so later ones stay in the token. The token is judged before
  // ParseEndpoint runs, so a bad token is reported even when the address and pin are also bad.
  std::string_view token = TrimSpace(rest.substr(bang + 1));
  if (token.empty() || token.size() > kMaxTokenBytes) return base::Error(kNoTokenText);
  if (!ValidToken(token)) return base::Error(kBadTokenText);
  KIV_ASSIGN_OR_RETURN(Endpoint endpoint, ParseEndpoint(address, pin));
  return AgentString{std::move(endpoint), std::string(token)};
}

base::Result<Endpoint> ParseEndpoint(std::string_view address, std::string_view pin) {
  std::string lowered = AsciiLower(TrimSpace(address));
  // The last colon splits host from port, so "::1:4223" gives host "::1", which then fails the
  // host bytes. Colon 0 means an empty host. Lowering first lets HostByte accept only lower-case
  // letters.
  size_t colon = lowered.rfind(':');
  if (colon == std::string::npos || colon == 0) return base::Error(kAddressText);
  std::string_view host = std::string_view(lowered).substr(0, colon);
  Endpoint endpoint;
  if (!ParsePort(std::string_view(lowered).substr(colon + 1), &endpoint.Port)) return base::Error(kAddressText);
  if (host.size() > kMaxHostBytes) return base::Error(kAddressText);
  for (char c : host) {
    if (!HostByte(c)) return base::Error(kAddressText);
  }
  endpoint.Host = std::string(host);
  KIV_ASSIGN_OR_RETURN(endpoint.Pin, ParsePin(pin));
  return endpoint;
}

base::Result<std::string> ParsePin(std::string_view pin) {
  pin = TrimSpace(pin);
  // The prefix is matched before lowering, so "SHA256:" stays and fails to decode. Only one prefix
  // is removed.
  if (pin.size() > kPinPrefix.size() - 1 && pin.starts_with(kPinPrefix)) pin.remove_prefix(kPinPrefix.size());
  base::Result<net::Bytes> digest = net::HexDecode(AsciiLower(pin));
  if (!digest.ok() || digest->size() != 32) return base::Error(kPinText);
  // Re-encoding the 32 decoded bytes gives the lower-case form the tests expect from upper-case
  // input.
  return net::HexEncode(*digest);
}

}  // namespace kiv::relay
