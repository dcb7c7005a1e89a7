/*
 * Checks the shared post-it note and the edits viewers send, and converts both to and from JSON
 * payloads. PostitState and PostitEdit each have one rule check, Validate or Check, that runs
 * before writing and again after reading. A payload that breaks the rules is therefore refused on
 * either side. The text and name helpers are shared by both checks.
 */
#include "proto/postit.h"

#include "base/json.h"
#include "base/utf8.h"

namespace kiv::proto {
namespace {

namespace json = base::json;

constexpr size_t kMaxPostitRunes = 4000;
constexpr size_t kMaxPostitName = 256;
constexpr size_t kMaxPostitError = 256;

// Every parse or field failure gives this one error, so the cause is not reported.
base::Error Invalid() { return base::Error("proto: invalid post-it"); }

// Reads a whole payload as one JSON object, or gives "proto: invalid
// post-it".
base::Result<json::Json> ParsePostit(const Bytes& payload) {
  auto value = json::Parse(payload.text());
  // A JSON parse error and a valid non-object value, such as an array, give the same error.
  if (!value.ok() || !value->is_object()) return Invalid();
  return value;
}

}  // namespace

bool ValidPostitText(std::string_view text) {
  // The limit counts characters, not bytes: 4000 four-byte characters (16000 bytes) pass.
  if (!base::utf8::Valid(text) || base::utf8::RuneCount(text) > kMaxPostitRunes) return false;
  // Checking single bytes is enough, because every byte of a multibyte UTF-8 character is 0x80 or
  // above. Carriage return (0x0D) fails here.
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) return false;
  }
  return true;
}

bool validPostitName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxPostitName && base::utf8::Valid(name) &&
         name.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

base::Error PostitState::Validate() const {
  // Stale needs a nonzero Reply; Version 0 must have empty Text and no Edited; an Edited entry
  // needs a positive time and a valid name.
  if (!ValidPostitText(Text) || Error.size() > kMaxPostitError || !base::utf8::Valid(Error) ||
      (Stale && Reply == 0) || (Version == 0 && (!Text.empty() || Edited)) ||
      (Edited && (Edited->At <= 0 || !validPostitName(Edited->Who)))) {
    return Invalid();
  }
  return base::Error();
}

base::Error PostitState::encodePayload(std::vector<uint8_t>& out) const {
  KIV_RETURN_IF_ERROR(Validate());
  json::Writer w;
  w.BeginObject().Member("text", Text).Member("version", Version);
  if (Edited) {
    w.Key("edited")
        .BeginObject()
        .Member("at", Edited->At)
        .Member("who", Edited->Who)
        .Member("remote", Edited->Remote)
        .EndObject();
  }
  // MemberOmitEmpty leaves these keys out when they are false, zero or empty; text, version,
  // pinned and shown are always written.
  w.Member("pinned", Pinned)
      .Member("shown", Shown)
      .MemberOmitEmpty("writable", Writable)
      .MemberOmitEmpty("reply", Reply)
      .MemberOmitEmpty("error", Error)
      .MemberOmitEmpty("stale", Stale)
      .EndObject();
  out.insert(out.end(), w.str().begin(), w.str().end());
  return base::Error();
}

base::Result<PostitState> PostitState::Decode(const Bytes& payload) {
  KIV_ASSIGN_OR_RETURN(json::Json value, ParsePostit(payload));
  // The dereference relies on ParsePostit having refused every non-object value.
  const json::Object o = *json::Object::From(value);
  PostitState s;
  // Any Get that reports a failure rejects the whole note.
  if (o.Get("text", &s.Text) || o.Get("version", &s.Version) || o.Get("pinned", &s.Pinned) ||
      o.Get("shown", &s.Shown) || o.Get("writable", &s.Writable) || o.Get("reply", &s.Reply) ||
      o.Get("error", &s.Error) || o.Get("stale", &s.Stale)) {
    return Invalid();
  }
  if (const json::Json* edited = o.Find("edited")) {
    auto e = json::Object::From(*edited);
    // Edited is created before its fields are read so the Gets have somewhere to write; an
    // "edited" value that is not an object is refused.
    s.Edited.emplace();
    if (!e.ok() || e->Get("at", &s.Edited->At) || e->Get("who", &s.Edited->Who) ||
        e->Get("remote", &s.Edited->Remote)) {
      return Invalid();
    }
  }
  KIV_RETURN_IF_ERROR(s.Validate());
  return s;
}

base::Error PostitEdit::Check() const {
  bool valid = false;
  // "set" allows any Base; "append" and "show" need Base 0. Only "show" may carry Shown true, and
  // it must have empty text. An "append" text must hold more than whitespace. Any other Op leaves
  // valid false, and ID 0 is always refused.
  if (Op == "set") {
    valid = ValidPostitText(Text) && !Shown;
  } else if (Op == "append") {
    valid = Base == 0 && ValidPostitText(Text) && !base::utf8::TrimSpace(Text).empty() && !Shown;
  } else if (Op == "show") {
    valid = Base == 0 && Text.empty();
  }
  if (ID == 0 || !valid) return base::Error("proto: invalid post-it edit");
  return base::Error();
}

base::Error PostitEdit::encodePayload(std::vector<uint8_t>& out) const {
  KIV_RETURN_IF_ERROR(Check());
  json::Writer w;
  // Base, text and shown are left out when zero, empty or false, so a "show" edit with Shown false
  // carries only id and op.
  w.BeginObject()
      .Member("id", ID)
      .Member("op", Op)
      .MemberOmitEmpty("base", Base)
      .MemberOmitEmpty("text", Text)
      .MemberOmitEmpty("shown", Shown)
      .EndObject();
  out.insert(out.end(), w.str().begin(), w.str().end());
  return base::Error();
}

base::Result<PostitEdit> PostitEdit::Decode(const Bytes& payload) {
  KIV_ASSIGN_OR_RETURN(json::Json value, ParsePostit(payload));
  const json::Object o = *json::Object::From(value);
  PostitEdit e;
  if (o.Get("id", &e.ID) || o.Get("op", &e.Op) || o.Get("base", &e.Base) ||
      o.Get("text", &e.Text) || o.Get("shown", &e.Shown)) {
    return Invalid();
  }
  KIV_RETURN_IF_ERROR(e.Check());
  return e;
}

}  // namespace kiv::proto
