#ifndef KIV_SERVICECONFIG_DEPLOY_H_
#define KIV_SERVICECONFIG_DEPLOY_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kiv::serviceconfig {

// A deployment file or setup configuration is at most this long.
inline constexpr size_t kMaxDeploymentBytes = 65536;

// What either file form asks of the relay settings.
struct Deployment {
  std::string RelayAgentString;
  // Replaces the stored trusted list, unless KeepEmails.
  std::vector<std::string> TrustedEmails;
  // No replacement list was given: the stored list stays and AddEmails
  // join it.
  bool KeepEmails = false;
  std::vector<std::string> AddEmails;
};

// A deployment checked and in the store's terms.
struct DeployedRelay {
  std::string Address;  // "host:port"
  std::string Pin;
  std::string Token;
  std::vector<std::string> Emails;  // canonical, in byte order
};

// What a setup configuration holds. Only the agent string and the users
// reach the settings; the rest is read and checked.
struct SetupCfg {
  std::string RelayAgentString;
  std::string CompanyName;
  std::optional<std::vector<std::string>> Users;      // absent without [users]
  std::optional<std::map<std::string, bool>> Options;  // absent without [options]
};

// Reads a deployment file: one JSON object of "relay_agent_string" and
// optionally "trusted_emails" or "add_trusted_emails", key names in any
// case, after an optional byte-order mark. Every structural fault gives one
// text; no error text holds the token.
base::Result<Deployment> ReadDeployment(std::string_view data);

// Reads a setup configuration; its errors name the section and the line.
base::Result<SetupCfg> ReadSetupCfg(std::string_view data);

// The deployment of a setup configuration: its users always join the
// stored list.
base::Result<Deployment> DeploymentOf(const SetupCfg& cfg);

// Checks a deployment: "invalid relay agent string", "invalid trusted email
// list".
base::Result<DeployedRelay> relay(const Deployment& deployment);

// True when the first byte past a byte-order mark and blanks is "{": the
// file is a deployment file, else a setup configuration.
bool IsDeploymentFile(std::string_view data);

}  // namespace kiv::serviceconfig

#endif  // KIV_SERVICECONFIG_DEPLOY_H_
