/*
 * Checks, writes and reads the settings held in settings.json. Validate applies the option rules,
 * then the viewer list, then the exclusion of Home and Relay, then the relay's canonical form,
 * stopping at the first failure. EncodeSettings writes members in a fixed order through
 * json::Writer and indents the result; DecodeSettings parses over a default Settings through
 * per-member helpers. Decoding never validates, so a caller that needs valid settings runs
 * Validate on the result.
 */
#include "serviceconfig/settings.h"

#include <set>
#include <utility>

#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "relay/emails.h"
#include "relay/endpoint.h"

namespace kiv::serviceconfig {

namespace {

namespace json = base::json;

// The two text limits count Unicode characters and the token limit counts bytes; the timeout range
// is inclusive at both ends.
constexpr size_t kMaxDescriptionChars = 100;
constexpr size_t kMaxViewerNameChars = 80;
constexpr size_t kMaxViewers = 64;
constexpr size_t kMaxTokenBytes = 256;
constexpr int64_t kMinTimeoutSeconds = 5;
constexpr int64_t kMaxTimeoutSeconds = 120;

// Whether text holds a character below 32 or DEL.
bool HasControl(std::string_view text) {
  for (char c : text) {
    // The cast makes bytes of multi-byte UTF-8 sequences 128 or more, so only ASCII controls, tab
    // and line feed included, and DEL are refused.
    if (static_cast<unsigned char>(c) < 32 || c == 127) return true;
  }
  return false;
}

bool ShortText(std::string_view text, size_t maxChars) {
  // Invalid UTF-8 fails here too, so the length message covers both faults; 100 copies of a
  // two-byte letter are 200 bytes but 100 characters and pass.
  return base::utf8::Valid(text) && base::utf8::RuneCount(text) <= maxChars;
}

base::Error validateViewers(const std::vector<Viewer>& viewers) {
  // The count is checked before any entry, so an oversize list is refused whatever its contents.
  if (viewers.size() > kMaxViewers) return base::Error("too many trusted viewers");
  std::set<std::string> seen;
  for (const Viewer& v : viewers) {
    // A stored fingerprint must already equal its canonical form, so upper-case or padded text is
    // refused rather than rewritten; the set catches repeats, and a name too long or not UTF-8
    // shares the same message.
    base::Result<std::string> canonical = Fingerprint(v.Fingerprint);
    if (!canonical.ok() || *canonical != v.Fingerprint || !seen.insert(v.Fingerprint).second ||
        !ShortText(v.Name, kMaxViewerNameChars)) {
      return base::Error("invalid or duplicate trusted viewer");
    }
    // Each viewer is checked fully before the next, so a control character in an earlier viewer is
    // reported before a duplicate in a later one.
    if (HasControl(v.Name)) return base::Error("viewer name must be one line");
  }
  return base::Error();
}

base::Error validateRelay(const Relay& r) {
  // Errors from ParseEndpoint pass through unchanged; a value it accepts but would rewrite, such
  // as an upper-case host, a leading-zero port or a "sha256:" pin, is refused because the stored
  // form must already be canonical.
  KIV_ASSIGN_OR_RETURN(const relay::Endpoint endpoint, relay::ParseEndpoint(r.Address, r.Pin));
  if (endpoint.Address() != r.Address || endpoint.Pin != r.Pin) {
    return base::Error("relay address and pin must be stored in canonical form");
  }
  // relay::Emails gives the canonical list; any difference, such as a merged duplicate or a
  // lowered domain, means the stored list was not canonical.
  KIV_ASSIGN_OR_RETURN(const std::vector<std::string> emails, relay::Emails(r.Emails));
  if (emails != r.Emails) return base::Error("trusted email addresses must be stored in canonical form");
  if (r.Enroll.size() > kMaxTokenBytes) return base::Error("enrollment token too long");
  // Each byte must lie from '!' to '~', so a blank or control character is refused; an empty
  // token, as after enrollment, passes.
  for (char c : r.Enroll) {
    if (c < '!' || c > '~') return base::Error("invalid enrollment token");
  }
  return base::Error();
}

void writeViewer(json::Writer& w, const Viewer& v) {
  w.BeginObject();
  w.Member("Name", v.Name);
  w.Member("Fingerprint", v.Fingerprint);
  w.Member("LastSeen", base::FormatRFC3339Nano(v.LastSeen));
  w.EndObject();
}

void writeRelay(json::Writer& w, const Relay& r) {
  w.BeginObject();
  w.Member("Address", r.Address);
  w.Member("Pin", r.Pin);
  // An empty Enroll is left out, so an enrolled relay writes no Enroll member and decodes back to
  // an empty one.
  w.MemberOmitEmpty("Enroll", r.Enroll);
  w.ListMember("Emails", &r.Emails);
  w.EndObject();
}

void writeMembership(json::Writer& w, const Membership& m) {
  w.BeginObject();
  // Both byte strings are written as standard base64 with padding.
  w.Member("RootDER", net::Base64Encode(m.RootDER));
  w.Member("LeafDER", net::Base64Encode(m.LeafDER));
  w.EndObject();
}

// A byte array stored as standard base64; null keeps *out.
base::Error decodeBytes(const json::Object& object, std::string_view name, net::Bytes* out) {
  // Has is taken before Get so that an absent key returns early with *out unchanged, while Get
  // still runs and can fail on the member's type.
  std::string text;
  const bool present = object.Has(name);
  KIV_RETURN_IF_ERROR(object.Get(name, &text));
  if (!present) return base::Error();
  // Text that is not base64 fails the whole decode.
  KIV_ASSIGN_OR_RETURN(*out, net::Base64Decode(text));
  return base::Error();
}

base::Error decodeTime(const json::Object& object, std::string_view name, base::WallTime* out) {
  // A member Find does not return keeps the zero time; a found value must be a string holding RFC
  // 3339 text.
  const base::json::Json* v = object.Find(name);
  if (v == nullptr) return base::Error();
  if (!v->is_string()) return json::TypeError(*v, "time.Time", json::Object::MemberName(name));
  KIV_ASSIGN_OR_RETURN(*out, base::ParseRFC3339(v->get_ref<const std::string&>()));
  return base::Error();
}

base::Error decodeViewer(const base::json::Json& value, Viewer* v) {
  // The context names "Viewers" so an element that is not an object reports where it sits.
  KIV_ASSIGN_OR_RETURN(const json::Object object, json::Object::From(value, "member \"Viewers\""));
  KIV_RETURN_IF_ERROR(object.Get("Name", &v->Name));
  KIV_RETURN_IF_ERROR(object.Get("Fingerprint", &v->Fingerprint));
  return decodeTime(object, "LastSeen", &v->LastSeen);
}

base::Error decodeViewers(const json::Object& object, std::optional<std::vector<Viewer>>* out) {
  // Absent leaves the optional empty, distinct from an empty array; one failing element fails the
  // whole list.
  const base::json::Json* v = object.Find("Viewers");
  if (v == nullptr) return base::Error();
  if (!v->is_array()) return json::TypeError(*v, "array", json::Object::MemberName("Viewers"));
  std::vector<Viewer> viewers;
  for (const base::json::Json& element : *v) {
    Viewer viewer;
    KIV_RETURN_IF_ERROR(decodeViewer(element, &viewer));
    viewers.push_back(std::move(viewer));
  }
  *out = std::move(viewers);
  return base::Error();
}

base::Error decodeRelay(const json::Object& object, std::optional<Relay>* out) {
  // Relay is set only when its key exists; GetObject refuses a non-object such as an array, and
  // sub-members are read unvalidated, so "r:1" is kept as is.
  if (!object.Has("Relay")) return base::Error();
  KIV_ASSIGN_OR_RETURN(const json::Object r, object.GetObject("Relay"));
  Relay relay;
  KIV_RETURN_IF_ERROR(r.Get("Address", &relay.Address));
  KIV_RETURN_IF_ERROR(r.Get("Pin", &relay.Pin));
  KIV_RETURN_IF_ERROR(r.Get("Enroll", &relay.Enroll));
  KIV_RETURN_IF_ERROR(r.Get("Emails", &relay.Emails));
  *out = std::move(relay);
  return base::Error();
}

base::Error decodeHome(const json::Object& object, std::optional<Membership>* out) {
  // Like Relay, Home is set only when present, each DER member decoded from base64.
  if (!object.Has("Home")) return base::Error();
  KIV_ASSIGN_OR_RETURN(const json::Object h, object.GetObject("Home"));
  Membership home;
  KIV_RETURN_IF_ERROR(decodeBytes(h, "RootDER", &home.RootDER));
  KIV_RETURN_IF_ERROR(decodeBytes(h, "LeafDER", &home.LeafDER));
  *out = std::move(home);
  return base::Error();
}

base::Error decodeOptions(const json::Object& object, Options* o) {
  // Settings derives from Options, so these members are read from the top-level object in the
  // order they are written.
  KIV_RETURN_IF_ERROR(object.Get("Description", &o->Description));
  KIV_RETURN_IF_ERROR(object.Get("Ask", &o->Ask));
  KIV_RETURN_IF_ERROR(object.Get("TimeoutSeconds", &o->TimeoutSeconds));
  KIV_RETURN_IF_ERROR(object.Get("AllowOnTimeout", &o->AllowOnTimeout));
  KIV_RETURN_IF_ERROR(object.Get("Banner", &o->Banner));
  KIV_RETURN_IF_ERROR(object.Get("Clipboard", &o->Clipboard));
  KIV_RETURN_IF_ERROR(object.Get("GrayscaleFonts", &o->GrayscaleFonts));
  KIV_RETURN_IF_ERROR(object.Get("PowerShell", &o->PowerShell));
  // A port of 0 still decodes; only ValidateOptions refuses it.
  return object.Get("Port", &o->Port);
}

}  // namespace

const base::Error& ErrBadFingerprint() {
  // A function-local static built once, so every caller gets the same object and Is can compare by
  // identity.
  static const base::Error err = base::Error::Sentinel("fingerprint must contain 64 hexadecimal characters");
  return err;
}

base::Result<std::string> Fingerprint(std::string_view text) {
  // Blanks are trimmed and case lowered before decoding, and exactly 32 bytes are required: 66 hex
  // digits decode to 33 bytes and fail, as do 63 digits or a non-hex letter.
  const std::string lowered = base::unicode::ToLower(base::utf8::TrimSpace(text));
  base::Result<net::Bytes> digest = net::HexDecode(lowered);
  if (!digest.ok() || digest->size() != 32) return ErrBadFingerprint();
  // The lowered text is returned, so success always gives 64 lower-case digits.
  return lowered;
}

base::Error ValidateOptions(const Options& options) {
  // Length is checked before control characters, so text both too long and multi-line reports its
  // length.
  if (!ShortText(options.Description, kMaxDescriptionChars)) {
    return base::Error("description must contain at most 100 Unicode characters");
  }
  if (HasControl(options.Description)) return base::Error("description must be one line");
  // Port and timeout share one message; a timeout of 5 or 120 passes.
  if (options.Port == 0 || options.TimeoutSeconds < kMinTimeoutSeconds || options.TimeoutSeconds > kMaxTimeoutSeconds) {
    return base::Error("invalid port or timeout");
  }
  return base::Error();
}

base::Error Validate(const Settings& settings) {
  // Settings is passed as its Options base.
  KIV_RETURN_IF_ERROR(ValidateOptions(settings));
  if (settings.Viewers) KIV_RETURN_IF_ERROR(validateViewers(*settings.Viewers));
  // This exclusion is checked after the viewers, so a viewer fault hides it, and before the
  // relay's own rules.
  if (settings.Home && settings.Relay) return base::Error("home group and relay cannot both be configured");
  if (settings.Relay) return validateRelay(*settings.Relay);
  return base::Error();
}

std::string EncodeSettings(const Settings& s) {
  json::Writer w;
  w.BeginObject();
  // Members follow the structs' field order, options at the top level, and these exact bytes are
  // what the file holds.
  w.Member("Revision", s.Revision);
  w.Member("Description", s.Description);
  w.Member("Ask", s.Ask);
  w.Member("TimeoutSeconds", s.TimeoutSeconds);
  w.Member("AllowOnTimeout", s.AllowOnTimeout);
  w.Member("Banner", s.Banner);
  w.Member("Clipboard", s.Clipboard);
  w.Member("GrayscaleFonts", s.GrayscaleFonts);
  w.Member("PowerShell", s.PowerShell);
  w.Member("Port", s.Port);
  // Viewers is always written, as null when absent, so absent and empty survive a round trip;
  // Relay and Home appear only when set.
  w.Key("Viewers");
  if (s.Viewers) {
    w.BeginArray();
    for (const Viewer& v : *s.Viewers) writeViewer(w, v);
    w.EndArray();
  } else {
    w.Null();
  }
  if (s.Relay) {
    w.Key("Relay");
    writeRelay(w, *s.Relay);
  }
  if (s.Home) {
    w.Key("Home");
    writeMembership(w, *s.Home);
  }
  w.EndObject();
  // Indent gives the two-space layout with no final line break.
  return json::Indent(w.str());
}

base::Result<Settings> DecodeSettings(std::string_view text) {
  // Text that does not parse, empty text included, fails; a top-level array is refused while
  // "null" decodes to the defaults.
  KIV_ASSIGN_OR_RETURN(const base::json::Json value, json::Parse(text));
  KIV_ASSIGN_OR_RETURN(const json::Object object, json::Object::From(value, "settings"));
  Settings s;
  // Revision, options, viewers, relay and home are read in turn; the first error stops the decode
  // and no settings are returned.
  KIV_RETURN_IF_ERROR(object.Get("Revision", &s.Revision));
  KIV_RETURN_IF_ERROR(decodeOptions(object, &s));
  KIV_RETURN_IF_ERROR(decodeViewers(object, &s.Viewers));
  KIV_RETURN_IF_ERROR(decodeRelay(object, &s.Relay));
  KIV_RETURN_IF_ERROR(decodeHome(object, &s.Home));
  return s;
}

}  // namespace kiv::serviceconfig
