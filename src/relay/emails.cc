/*
 * Checks and canonicalises e-mail addresses. Email refuses anything but printable ASCII with one
 * at sign, and requires a dot-atom local part and a dot-atom or IP-literal domain. It lower-cases
 * only the domain. Emails passes each trimmed entry through Email, stops at the first failure,
 * keeps the first of each canonical duplicate, then checks the count and byte limits.
 */
#include "relay/emails.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/gofmt.h"
#include "relay/text.h"

namespace kiv::relay {

namespace {

constexpr size_t kMaxEmailBytes = 254;

// RFC 5322 atext for the printable ASCII range: everything but the specials.
bool Atext(char c) {
  switch (c) {
    case '(':
    case ')':
    case '<':
    case '>':
    case '[':
    case ']':
    case ':':
    case ';':
    case '@':
    case '\\':
    case ',':
    case '"':
    case '.':
      return false;
    default:
      // Space, DEL and any byte from 0x80 up fail this test whether char is signed or not.
      return c > ' ' && c < 0x7F;
  }
}

// A dot-atom: atext runs joined by single dots, no dot at either end.
bool DotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  if (text.find("..") != std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '.' || Atext(c); });
}

bool IpAddress(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// A domain literal, which the mail parser takes only when it holds an IP
// address: "[192.0.2.1]", "[::1]".
bool DomainLiteral(std::string_view text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
  // The text is copied into a std::string because inet_pton needs NUL-terminated text.
  return IpAddress(std::string(text.substr(1, text.size() - 2)));
}

bool Printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '!' && c <= '~'; });
}

}  // namespace

base::Result<std::string> Email(std::string_view address) {
  const base::Error invalid("invalid email address");
  if (address.empty() || address.size() > kMaxEmailBytes || !Printable(address)) return invalid;
  size_t at = address.find('@');
  if (at == std::string_view::npos || address.find('@', at + 1) != std::string_view::npos) return invalid;
  std::string_view local = address.substr(0, at);
  std::string_view domain = address.substr(at + 1);
  if (!DotAtom(local) || !(DotAtom(domain) || DomainLiteral(domain))) return invalid;
  return std::string(local) + "@" + AsciiLower(domain);
}

base::Result<std::vector<std::string>> Emails(const std::vector<std::string>& addresses) {
  std::vector<std::string> kept;
  std::unordered_set<std::string> seen;
  size_t bytes = 0;
  for (const std::string& entry : addresses) {
    base::Result<std::string> canonical = Email(TrimSpace(entry));
    if (!canonical.ok()) return base::Error(fmt::format("{} is not an email address", base::gofmt::Quote(entry)));
    if (!seen.insert(*canonical).second) continue;
    bytes += canonical->size();
    kept.push_back(std::move(*canonical));
  }
  // The limits apply after duplicates are dropped and count only the addresses' own bytes. A bad
  // entry has already returned above, so it is reported before any limit.
  if (kept.size() > kMaxTrustedEmails || bytes > kMaxTrustedEmailBytes) {
    return base::Error("too many trusted email addresses");
  }
  return kept;
}

}  // namespace kiv::relay
