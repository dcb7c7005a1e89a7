/*
 * Reads relay deployment settings from two inputs and turns both into a Deployment: a JSON
 * deployment file, or a line-based setup cfg with [kiv-remote], [users] and [options] sections.
 * ReadDeployment and DeploymentOf both finish by calling relay, which parses the agent string and
 * checks the email list. A Deployment they return therefore always yields a DeployedRelay. The
 * size limit is checked before parsing, and a leading UTF-8 byte order mark is skipped. The cfg
 * reader keeps the current section in cfgReader and gets one trimmed line at a time.
 */
#include "serviceconfig/deploy.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "relay/emails.h"
#include "relay/endpoint.h"

namespace kiv::serviceconfig {

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string_view SkipBOM(std::string_view data) {
  if (data.substr(0, kBOM.size()) == kBOM) data.remove_prefix(kBOM.size());
  return data;
}

base::Error StructuralError() {
  return base::Error(
      "invalid configuration file: expected relay_agent_string and optional trusted_emails or add_trusted_emails");
}

// A JSON array of strings; null and every other value are refused.
bool StringList(const base::json::Json& v, std::vector<std::string>* out) {
  if (!v.is_array()) return false;
  // out is cleared first; on a refused element it keeps the earlier items, which the callers
  // discard by returning an error.
  out->clear();
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out->push_back(item.get<std::string>());
  }
  return true;
}

// Blank and the invisible characters editors and mail clients leave behind.
bool Stray(char32_t r) {
  return base::utf8::IsSpace(r) || r == 0x200B || r == 0x200C || r == 0x200D || r == 0x2060 || r == 0xFEFF;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty()) {
    const auto d = base::utf8::DecodeRune(text);
    // A replacement rune of size 1 marks a byte that does not decode, and trimming from the front
    // stops there.
    if (!Stray(d.rune) || (d.rune == base::utf8::kReplacement && d.size == 1)) break;
    text.remove_prefix(d.size);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto d = base::utf8::DecodeRune(text.substr(start));
    // If decoding does not consume exactly the bytes to the end, the tail is malformed and
    // trimming stops.
    if (d.size != text.size() - start || !Stray(d.rune)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

bool ValidOptionKey(std::string_view key) {
  // One to 64 lowercase ASCII letters, digits or underscores; keys are lowercased before this, so
  // upper case in the file passes.
  return !key.empty() && key.size() <= 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
         });
}

// The state of reading one setup configuration.
struct cfgReader {
  SetupCfg cfg;
  // Lowercased name of the last header seen; empty before the first header, so those lines are
  // ignored.
  std::string section;

  base::Error line(size_t number, std::string_view text);
  base::Error option(size_t number, std::string_view text);
};

base::Error cfgReader::line(size_t number, std::string_view text) {
  // Lines arrive trimmed; empty lines and lines starting with ';' are skipped in every section.
  if (text.empty() || text.front() == ';') return base::Error();
  if (text.front() == '[' && text.back() == ']' && text.size() >= 2) {
    section = base::unicode::ToLower(Trim(text.substr(1, text.size() - 2)));
    // A section is created on first sight, so a header with no lines yields an empty list or map
    // rather than none.
    if (section == "users" && !cfg.Users) cfg.Users.emplace();
    if (section == "options" && !cfg.Options) cfg.Options.emplace();
    return base::Error();
  }
  if (section == "users") {
    // Each [users] line is tried as an address first, so '#' marks a comment only when the line is
    // not an address.
    base::Result<std::string> address = relay::Email(text);
    if (address.ok()) {
      cfg.Users->push_back(*address);
      return base::Error();
    }
    if (text.front() == '#') return base::Error();
    return base::Error(
        fmt::format("[users], line {}: {} is not one email address", number, base::gofmt::Quote(text)));
  }
  if (text.front() == '#') return base::Error();
  if (section == "options") return option(number, text);
  // Lines in other sections, and in [kiv-remote] those without '=', are ignored.
  if (section != "kiv-remote") return base::Error();
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return base::Error();
  const std::string key = base::unicode::ToLower(Trim(text.substr(0, eq)));
  const std::string_view value = Trim(text.substr(eq + 1));
  // A later line for the same key overwrites an earlier one; other keys are skipped.
  if (key == "relay_agent_string") cfg.RelayAgentString = value;
  if (key == "company_name") cfg.CompanyName = value;
  return base::Error();
}

base::Error cfgReader::option(size_t number, std::string_view text) {
  const size_t eq = text.find('=');
  // Example: "Sound = ON" sets sound to true; "sound=yes" or a line without '=' is an error naming
  // the line.
  const std::string key = base::unicode::ToLower(Trim(text.substr(0, eq)));
  const std::string value =
      eq == std::string_view::npos ? std::string() : base::unicode::ToLower(Trim(text.substr(eq + 1)));
  if (eq == std::string_view::npos || !ValidOptionKey(key) || (value != "on" && value != "off")) {
    return base::Error(
        fmt::format("[options], line {}: {} is not key=on or key=off", number, base::gofmt::Quote(text)));
  }
  // A key already present is an error, not an overwrite.
  if (!cfg.Options->emplace(key, value == "on").second) {
    return base::Error(fmt::format("[options], line {}: {} is set twice", number, key));
  }
  return base::Error();
}

}  // namespace

bool IsDeploymentFile(std::string_view data) {
  data = SkipBOM(data);
  // Only the first non-blank character decides; empty or blank input is not a deployment file.
  const size_t first = data.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && data[first] == '{';
}

base::Result<Deployment> ReadDeployment(std::string_view data) {
  // The limit applies to the raw bytes, before the byte order mark is removed.
  if (data.size() > kMaxDeploymentBytes) return StructuralError();
  base::Result<base::json::Json> parsed = base::json::Parse(SkipBOM(data));
  if (!parsed.ok() || !parsed->is_object()) return StructuralError();
  Deployment d;
  bool agent = false, trusted = false, add = false;
  // Keys match case-insensitively; any other key makes the whole file invalid.
  for (const auto& [key, value] : parsed->items()) {
    if (base::unicode::EqualFold(key, "relay_agent_string")) {
      if (!value.is_string()) return StructuralError();
      d.RelayAgentString = value.get<std::string>();
      agent = true;
    } else if (base::unicode::EqualFold(key, "trusted_emails")) {
      if (!StringList(value, &d.TrustedEmails)) return StructuralError();
      trusted = true;
    } else if (base::unicode::EqualFold(key, "add_trusted_emails")) {
      if (!StringList(value, &d.AddEmails)) return StructuralError();
      add = true;
    } else {
      return StructuralError();
    }
  }
  // relay_agent_string is required, and trusted_emails may not be combined with
  // add_trusted_emails; without trusted_emails, KeepEmails is set and relay reads AddEmails.
  if (!agent || (trusted && add)) return StructuralError();
  d.KeepEmails = !trusted;
  // Called only to reject a bad agent string or email list now; its result is discarded.
  KIV_RETURN_IF_ERROR(relay(d).error());
  return d;
}

base::Result<SetupCfg> ReadSetupCfg(std::string_view data) {
  if (data.size() > kMaxDeploymentBytes) return base::Error("the cfg is larger than 64 KiB");
  data = SkipBOM(data);
  cfgReader reader;
  size_t number = 0;
  // number == 0 sends an empty input through the reader as one empty line; a final newline leaves
  // an empty remainder that ends the loop without adding a line.
  while (!data.empty() || number == 0) {
    const size_t end = data.find('\n');
    const std::string_view text = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    // Lines are numbered from 1 for the error messages.
    KIV_RETURN_IF_ERROR(reader.line(++number, Trim(text)));
  }
  if (reader.cfg.Users) {
    // The addresses are checked together by relay::Emails and replaced by its result.
    base::Result<std::vector<std::string>> list = relay::Emails(*reader.cfg.Users);
    if (!list.ok()) return base::Error("[users]: " + list.error().Text());
    reader.cfg.Users = std::move(*list);
  }
  return reader.cfg;
}

base::Result<Deployment> DeploymentOf(const SetupCfg& cfg) {
  if (cfg.RelayAgentString.empty()) return base::Error("the cfg has no relay_agent_string in [kiv-remote]");
  Deployment d;
  d.RelayAgentString = cfg.RelayAgentString;
  // A cfg never sets TrustedEmails; its users go to AddEmails with KeepEmails set.
  d.KeepEmails = true;
  if (cfg.Users) d.AddEmails = *cfg.Users;
  KIV_RETURN_IF_ERROR(relay(d).error());
  return d;
}

base::Result<DeployedRelay> relay(const Deployment& deployment) {
  base::Result<relay::AgentString> parsed = relay::ParseAgentString(deployment.RelayAgentString);
  // Parse failures get a fixed message without the parser's detail.
  if (!parsed.ok()) return base::Error("invalid relay agent string");
  base::Result<std::vector<std::string>> emails =
      relay::Emails(deployment.KeepEmails ? deployment.AddEmails : deployment.TrustedEmails);
  if (!emails.ok()) return base::Error("invalid trusted email list");
  // The emails are sorted before being returned.
  std::sort(emails->begin(), emails->end());
  return DeployedRelay{parsed->endpoint.Address(), parsed->endpoint.Pin, parsed->token, std::move(*emails)};
}

}  // namespace kiv::serviceconfig
