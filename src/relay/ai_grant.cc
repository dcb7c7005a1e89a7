/*
 * Decodes and checks the AI grant extension of a viewer's certificate. DecodeGrant walks one DER
 * SEQUENCE with DerReader in a fixed field order and checks each field as it goes: the ID
 * spelling, the name characters, the rights bound and the target list. decodeAIGrant turns any
 * refusal into ErrNotTrusted. parseAIGrant finds the extension and requires it to be critical.
 * TrustAIViewer adds a lifetime cap and the shared viewer checks, with the grant OID tolerated;
 * VerifyAIViewer then adds the time checks with slack. AIGrant's members answer label, target and
 * rights questions on the decoded value.
 */
#include "relay/ai_grant.h"

#include <algorithm>

#include "base/utf8.h"
#include "relay/der.h"
#include "relay/text.h"
#include "relay/viewer_trust.h"

namespace kiv::relay {

namespace {

constexpr int64_t kGrantVersion = 1;
// All seven low bits: the six named rights (1 to 32) plus 64, so 127 is the largest mask that is
// accepted.
constexpr uint64_t kMaxRights = 127;
constexpr size_t kMaxTargets = 32;
constexpr size_t kMaxNameBytes = 80;
constexpr size_t kIDChars = 43;  // 32 bytes in unpadded base64url
// Compared with NotAfter minus NotBefore, inclusive: a lifetime of exactly 6 minutes passes and
// one second more fails.
constexpr base::Duration kMaxLifetime = std::chrono::minutes(6);

// The value of a base64url character, or -1.
int Base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url of exactly 32 bytes. The last character carries two
// bits past the data, which must be zero, so each ID has one spelling.
bool ValidID(std::string_view id) {
  if (id.size() != kIDChars) return false;
  for (char c : id) {
    if (Base64URLValue(c) < 0) return false;
  }
  // 43 characters carry 258 bits, but 32 bytes need only 256, so the low two bits of the last
  // character must be zero. 'A' (0) passes; '9' (61, low bits 01) is refused.
  return (Base64URLValue(id.back()) & 0x3) == 0;
}

bool LowerHex(std::string_view text) {
  // Upper-case hex is refused, so a fingerprint has exactly one accepted spelling.
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ValidTarget(std::string_view target) {
  // A "g:" target is 45 characters in total and an "m:" target is 66; any other prefix is refused.
  if (target.starts_with("g:")) return ValidID(target.substr(2));
  if (target.starts_with("m:")) return target.size() == 2 + 64 && LowerHex(target.substr(2));
  return false;
}

// Unicode's format characters (category Cf), as of Unicode 15.
bool FormatChar(char32_t r) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  return std::any_of(std::begin(kFormat), std::end(kFormat),
                     [r](const Range& range) { return r >= range.first && r <= range.last; });
}

// Characters a name may not hold: controls, format characters and the line
// and paragraph separators.
bool Forbidden(char32_t r) {
  // Below 0x20 covers C0 controls such as tab; 0x7F to 0x9F covers DEL and the C1 controls. U+2028
  // and U+2029 are not format characters, so they are listed on their own.
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || FormatChar(r) || r == 0x2028 || r == 0x2029;
}

// 1 to 80 bytes of valid UTF-8, no white space at either end, no forbidden
// character.
bool ValidName(std::string_view name) {
  // The limit counts bytes, not characters: 80 bytes of two-byte characters is 40 characters.
  // Validity is checked first, so the decode loop below only sees well-formed UTF-8.
  if (name.empty() || name.size() > kMaxNameBytes || !base::utf8::Valid(name)) return false;
  // Any leading or trailing white space that TrimSpace removes refuses the name; the tests expect
  // a trailing no-break space to be refused.
  if (TrimSpace(name) != name) return false;
  while (!name.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(name);
    if (Forbidden(d.rune)) return false;
    name.remove_prefix(d.size);
  }
  return true;
}

bool ReadName(DerReader& r, std::string* out) {
  std::span<const uint8_t> bytes;
  // Names must be UTF8String, unlike IDs and targets, which accept any string type through
  // ReadAnyString.
  if (!r.Read(kTagUTF8String, &bytes)) return false;
  *out = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return ValidName(*out);
}

bool ReadTargets(DerReader& r, std::vector<std::string>* out) {
  std::span<const uint8_t> list;
  if (!r.Read(kTagSequence, &list)) return false;
  DerReader items(list);
  while (!items.Empty()) {
    std::string target;
    // The count is checked before each read, so a 33rd element is refused without being decoded,
    // while exactly 32 pass.
    if (out->size() == kMaxTargets || !items.ReadAnyString(&target) || !ValidTarget(target)) return false;
    out->push_back(std::move(target));
  }
  return true;
}

bool DecodeGrant(std::span<const uint8_t> value, AIGrant* g) {
  DerReader outer(value);
  std::span<const uint8_t> body;
  // Requiring outer to be empty refuses any byte after the SEQUENCE.
  if (!outer.Read(kTagSequence, &body) || !outer.Empty()) return false;
  DerReader r(body);
  if (!r.ReadInt64(&g->Version) || g->Version != kGrantVersion) return false;
  if (!r.ReadAnyString(&g->Account) || !ValidID(g->Account)) return false;
  if (!r.ReadAnyString(&g->Revision) || !ValidID(g->Revision)) return false;
  if (!ReadName(r, &g->Name) || !ReadName(r, &g->ParentName)) return false;
  // Compared without sign, so a negative value is refused too.
  if (!r.ReadInt64(&g->Rights) || static_cast<uint64_t>(g->Rights) > kMaxRights) return false;
  // Requiring r to be empty after the target list refuses any extra element inside the SEQUENCE.
  return ReadTargets(r, &g->Targets) && r.Empty();
}

}  // namespace

const base::Error& ErrRevoked() {
  // The error is allocated once and never freed, so the reference stays valid even during static
  // destruction; callers compare it by identity.
  static const base::Error& err =
      *new base::Error(base::Error::Sentinel("the relay revoked this AI grant"));
  return err;
}

std::string AIGrant::Label() const { return Name + " (AI) for " + ParentName; }

bool AIGrant::PermitsTarget(std::string_view groupID, std::string_view fingerprint) const {
  return std::any_of(Targets.begin(), Targets.end(), [&](const std::string& t) {
    // The min guards strings shorter than two characters, for which substr(2) would throw; for ""
    // the rest is "".
    std::string_view rest = std::string_view(t).substr(std::min<size_t>(2, t.size()));
    // The prefix decides which argument is compared, so a fingerprint placed under "g:" never
    // matches.
    return (t.starts_with("m:") && rest == fingerprint) || (t.starts_with("g:") && rest == groupID);
  });
}

// A mask of 0 is always allowed; bit 64 can be present, but no named right uses it.
bool AIGrant::Allows(uint32_t mask) const { return (static_cast<uint64_t>(Rights) & mask) == mask; }

bool Same(const std::optional<AIGrant>& a, const std::optional<AIGrant>& b) { return a == b; }

base::Result<AIGrant> decodeAIGrant(std::span<const uint8_t> value) {
  AIGrant g;
  // Every decode fault maps to the same ErrNotTrusted, with no detail about which field failed.
  if (!DecodeGrant(value, &g)) return ErrNotTrusted();
  return g;
}

base::Result<AIGrant> parseAIGrant(const net::Certificate& cert) {
  if (!cert) return ErrNotTrusted();
  std::optional<net::Extension> ext = cert.FindExtension(kAIGrantOID);
  // A grant in a non-critical extension is refused.
  if (!ext || !ext->critical) return ErrNotTrusted();
  return decodeAIGrant(ext->value);
}

base::Result<AIViewer> TrustAIViewer(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                     const std::vector<std::string>& members, const std::vector<std::string>& trusted,
                                     net::WallTime time) {
  KIV_ASSIGN_OR_RETURN(AIGrant grant, parseAIGrant(cert));
  // The lifetime is checked before the chain and member checks.
  if (cert.NotAfter() - cert.NotBefore() > kMaxLifetime) return ErrNotTrusted();
  // Passing the grant OID lets this one unknown critical extension through; plain trustViewer
  // refuses the same certificate.
  KIV_ASSIGN_OR_RETURN(std::string email, trustViewerAllowing(cert, cas, members, trusted, time, kAIGrantOID));
  return AIViewer{std::move(email), std::move(grant)};
}

base::Result<AIViewer> VerifyAIViewer(const net::Certificate& cert, const std::vector<net::Certificate>& cas,
                                      const std::vector<std::string>& members, const std::vector<std::string>& trusted,
                                      net::WallTime time, base::Duration slack) {
  KIV_ASSIGN_OR_RETURN(AIViewer viewer, TrustAIViewer(cert, cas, members, trusted, time));
  KIV_RETURN_IF_ERROR(inTime(cert, time, slack, slack));
  net::WallTime issued = Issued(cert);
  // Issued later than time plus slack means the relay's clock is ahead. Example: issued at 4:00,
  // time 3:54, slack 5s gives 6s > 5s, so Skew is 6s with AtLeast false.
  if (issued > time + slack) return ClockErrorOf(ClockError{issued - time, false, ""});
  return viewer;
}

}  // namespace kiv::relay
