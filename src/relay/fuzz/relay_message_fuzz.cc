// libFuzzer target: a relay's text messages and what the agent does with
// them. Each message is read into the record; a group's CAs are parsed and
// its members kept only in canonical form, as the agent keeps them; an
// open's viewer certificate is judged under the message's CAs and members.
// A crash, a sanitizer report, or a kept member whose canonical form is not
// itself is a finding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/emails.h"
#include "relay/socket.h"
#include "relay/viewer_trust.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = kiv::relay::ParseMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!msg.ok()) return 0;
  std::vector<std::string> members;
  for (const std::string& member : msg->Members) {
    auto canonical = kiv::relay::Email(member);
    if (!canonical.ok() || *canonical != member) continue;
    auto again = kiv::relay::Email(*canonical);
    if (!again.ok() || *again != *canonical) std::abort();
    members.push_back(member);
  }
  const std::vector<kiv::net::Certificate> cas = kiv::relay::ParseCAs(msg->CAs);
  auto cert = kiv::net::Certificate::FromDer(msg->Certificate);
  if (cert.ok() && *cert) {
    (void)kiv::relay::VerifyViewer(*cert, cas, members, members, std::chrono::system_clock::now());
  }
  return 0;
}
