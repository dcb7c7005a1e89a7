// libFuzzer entry over the parsers that read what a relay or a person hands
// the agent: the AI grant extension and the agent string. The first input
// byte picks the parser. A crash, a sanitizer report or an accepted value
// that breaks its rules is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/utf8.h"
#include "relay/ai_grant.h"
#include "relay/endpoint.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool LowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void CheckGrant(const kiv::relay::AIGrant& g) {
  Check(g.Version == 1);
  Check(g.Account.size() == 43 && g.Revision.size() == 43);
  Check(g.Rights >= 0 && g.Rights <= 127);
  Check(g.Targets.size() <= 32);
  for (const std::string* name : {&g.Name, &g.ParentName}) {
    Check(!name->empty() && name->size() <= 80 && kiv::base::utf8::Valid(*name));
  }
  for (const std::string& t : g.Targets) {
    bool machine = t.starts_with("m:") && t.size() == 66 && LowerHex(std::string_view(t).substr(2));
    bool group = t.starts_with("g:") && t.size() == 45;
    Check(machine || group);
  }
}

void CheckAgentString(const kiv::relay::AgentString& a) {
  const kiv::relay::Endpoint& e = a.endpoint;
  Check(!e.Host.empty() && e.Host.size() <= 253);
  for (char c : e.Host) Check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-');
  Check(e.Port != 0);
  Check(e.Pin.size() == 64 && LowerHex(e.Pin));
  Check(!a.token.empty() && a.token.size() <= 256);
  for (char c : a.token) Check(c >= '!' && c <= '~');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> input(data + 1, size - 1);
  if (data[0] & 1) {
    auto grant = kiv::relay::decodeAIGrant(input);
    if (grant.ok()) CheckGrant(*grant);
  } else {
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    auto parsed = kiv::relay::ParseAgentString(text);
    if (parsed.ok()) CheckAgentString(*parsed);
  }
  return 0;
}
