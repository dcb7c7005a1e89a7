#ifndef KIV_TESTS_AGENT_AI_VIEWER_H_
#define KIV_TESTS_AGENT_AI_VIEWER_H_

// Tests only: an AI viewer of a relay group for black-box tests of the agent
// in relay mode. The fake relay's group has one CA and one member; the
// viewer's short-lived certificate, issued by that CA, carries a grant for
// the group's computers.

#include <chrono>
#include <cstdint>
#include <string>

#include "agent/agent_process.h"
#include "net/crypto.h"
#include "net/test_certs.h"
#include "relay/ai_grant.h"
#include "relay/fake_relay.h"
#include "relay/test_der.h"
#include "relay/viewer_trust.h"

namespace kiv::testagent {

inline const std::string kAIEmail = "ann@example.com";
// A relay group ID, as grant targets name it.
inline const std::string kAIGroup = std::string(42, 'g') + "A";

// The DER value of an AI grant with rights for "Helper", working for "Ann
// Lee" on the computers of the group.
inline net::Bytes GrantDer(int64_t rights) {
  using namespace relay::testder;
  return Seq({Int(1), Str(std::string(42, 'c') + "A", relay::kTagIA5String), Str(std::string(42, 'r') + "A"),
              Str("Helper"), Str("Ann Lee"), Int(rights), Tlv(relay::kTagSequence, Str("g:" + kAIGroup))});
}

// A short-lived AI certificate of the group's CA with rights; the relay
// dates its issue a minute before it expires.
inline net::TlsCertificate AICertificate(const net::TestCa& ca, int64_t rights) {
  using namespace std::chrono_literals;
  net::CertOptions options;
  options.commonName = "helper";
  options.emails = {kAIEmail};
  options.extKeyUsage = {std::string(net::kOidClientAuth)};
  options.notAfter = std::chrono::system_clock::now() + 1min;
  options.notBefore = options.notAfter - 5min;
  options.extensions = {{std::string(relay::kAIGrantOID), true, GrantDer(rights)}};
  return ca.Issue(options).value();
}

// The fake relay's options for the group of ca, which confirms the grant of
// cert as it stands.
inline relaytest::FakeRelayOptions AIGroupRelay(const net::TestCa& ca, const net::TlsCertificate& cert) {
  relaytest::FakeRelayOptions options;
  options.cas = {ca.cert.Der()};
  options.members = {kAIEmail};
  options.groupID = kAIGroup;
  options.grantReply = [der = cert.Leaf().Der()](const std::string&) {
    return R"({"type":"ai_grant","certificate":")" + net::Base64Encode(der) + R"("})";
  };
  return options;
}

// The relay settings in home's identity directory: relay's address and pin,
// an enrollment token and the member as the one trusted address.
inline void WriteRelaySettings(const std::string& home, const relaytest::FakeRelay& relay) {
  WriteFile(home + "/Library/Application Support/KivRemote/relay/settings.json",
            R"({"Relay": {"Address": ")" + relay.endpoint().Address() + R"(", "Pin": ")" + relay.endpoint().Pin +
                R"(", "Enroll": "group-token", "Emails": [")" + kAIEmail + R"("]}})");
}

}  // namespace kiv::testagent

#endif  // KIV_TESTS_AGENT_AI_VIEWER_H_
