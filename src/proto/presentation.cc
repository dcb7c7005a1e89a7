/*
 * Checks and serializes AI presentation messages and their results, and keeps the slide recency
 * list. A presentation travels as a length-prefixed JSON header followed by a raw data chunk,
 * while a result is plain JSON. ValidPresentation applies layered rules: global bounds, which
 * fields each operation may carry, name text, the per-operation generation and data table, and
 * finally the media checks for play and track. encodePayload checks before writing and Decode
 * checks after reading, so both directions enforce the same rules.
 */
#include "proto/presentation.h"

#include <algorithm>

#include "base/json.h"
#include "base/utf8.h"
#include "proto/wire.h"

namespace kiv::proto {
namespace {

namespace json = base::json;

// kMaxHeader bounds the serialized JSON header and kMaxChunk bounds the data chunk. The
// static_assert below ties both to the reader's size limit.
constexpr size_t kMaxHeader = 1024;
constexpr size_t kMaxChunk = 16384;
constexpr uint64_t kMaxAtMicros = 9223372036854775;
constexpr size_t kMaxName = 160;
constexpr size_t kMaxResultError = 512;
constexpr uint16_t kMaxVideoSide = 8192;

// Linear, exact, case-sensitive match against a short list.
bool OneOf(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

// Any single nonzero video field counts as video, so one stray field makes ValidPlay demand a
// complete, valid video description.
bool HasVideo(const AIPresentation& p) {
  return p.Codec != 0 || p.Width != 0 || p.Height != 0 || p.VisibleWidth != 0 ||
         p.VisibleHeight != 0 || p.Rotation != 0;
}

// Likewise, any audio field makes ValidPlay demand a complete audio description.
bool HasAudio(const AIPresentation& p) { return !p.Audio.empty() || p.Rate != 0 || p.Channels != 0; }

// What each operation needs: whether "Generation" is non-zero (or is
// free) and whether a data chunk comes with it.
struct OperationRule {
  std::string_view name;
  int generation;  // 1 non-zero, 0 zero, -1 any
  bool data;
};

// Names not listed here fail ValidOperation. Each name must appear only once, since the scan stops
// at the first match.
constexpr OperationRule kOperations[] = {
    {"show", -1, true},   {"slide", 1, true},   {"packet", 1, true},  {"audio", 1, true},
    {"play", 1, false},   {"track", 1, false},  {"prime", 1, false},  {"seek", 1, false},
    {"turn", 1, false},   {"end", 1, false},    {"music", 0, false},  {"view", 0, false},
    {"stop", 0, false},   {"pause", 0, false},  {"resume", 0, false}, {"sound", 0, false},
};

// Only the generation and the data presence and size are judged here. For example, "slide" with
// Generation 0 fails, "show" takes any generation, and "play" with 5 data bytes fails because play
// carries no data.
bool ValidOperation(const AIPresentation& p) {
  for (const OperationRule& rule : kOperations) {
    if (rule.name != p.Operation) continue;
    if (rule.generation == 1 && p.Generation == 0) return false;
    if (rule.generation == 0 && p.Generation != 0) return false;
    return rule.data ? !p.Data.empty() && p.Data.size() <= kMaxChunk : p.Data.empty();
  }
  return false;
}

// Runs only for "play" and "track". Live without any video field still enters the first block and
// then fails !HasVideo, so Live requires video. Visible sizes may be zero but may not exceed the
// coded size, and rotation must be 0, 90, 180 or 270.
bool ValidPlay(const AIPresentation& p) {
  if (HasVideo(p) || p.Live) {
    if (p.Codec < 1 || p.Codec > 3 || p.Width < 1 || p.Width > kMaxVideoSide || p.Height < 1 ||
        p.Height > kMaxVideoSide || (p.Rotation != 0 && p.Rotation != 90 && p.Rotation != 180 && p.Rotation != 270) ||
        p.VisibleWidth > p.Width || p.VisibleHeight > p.Height || !HasVideo(p)) {
      return false;
    }
  }
  // "track" always needs valid audio, even when no audio field is set.
  if (HasAudio(p) || p.Operation == "track") {
    if (!OneOf(p.Audio, {"aac", "mp3"}) || p.Rate < 8000 || p.Rate > 96000 || p.Channels < 1 ||
        p.Channels > 8) {
      return false;
    }
  }
  // A "play" must describe video or audio. For "track", audio was already enforced above.
  return p.Operation != "play" || HasVideo(p) || HasAudio(p);
}

bool ValidPresentation(const AIPresentation& p) {
  const std::string& op = p.Operation;
  // Global bounds for every operation. The same Data size bound is also checked per operation in
  // ValidOperation.
  if (p.ID == 0 || p.Screen > 16 || p.Data.size() > kMaxChunk || p.AtMicros > kMaxAtMicros ||
      p.Volume > 100) {
    return false;
  }
  // Video fields and Live belong only to "play", Exact needs Live, and audio fields belong only to
  // "play" and "track".
  if (((HasVideo(p) || p.Live) && op != "play") || (p.Exact && !p.Live) ||
      (HasAudio(p) && op != "play" && op != "track")) {
    return false;
  }
  // Keyframe and Preroll belong only to "packet", Fade only to "turn", and a nonzero AtMicros only
  // to the timed operations.
  if (((p.Keyframe || p.Preroll) && op != "packet") || (p.Fade && op != "turn") ||
      (p.AtMicros != 0 && !OneOf(op, {"packet", "audio", "prime"}))) {
    return false;
  }
  // More marks a chunk that continues, so it is allowed only on a full chunk. For example, "show"
  // with 16383 bytes and More fails.
  if (p.More && (!OneOf(op, {"packet", "show", "slide"}) || p.Data.size() != kMaxChunk)) {
    return false;
  }
  if ((p.Volume != 0 || p.Muted) && !OneOf(op, {"play", "sound", "track"})) return false;
  // Outside show, play and music, Screen must be 0, Name is allowed only on slide, view and track,
  // and Fullscreen only on view.
  if (!OneOf(op, {"show", "play", "music"})) {
    if (p.Screen != 0 || (!p.Name.empty() && !OneOf(op, {"slide", "view", "track"})) ||
        (p.Fullscreen && op != "view")) {
      return false;
    }
  }
  // Music skips the block above, so its Fullscreen ban is checked separately here. Hidden belongs
  // only to view.
  if ((op == "music" && p.Fullscreen) || (p.Hidden && op != "view")) return false;
  if (!validPresentationName(p.Name) || !ValidOperation(p)) return false;
  return !OneOf(op, {"play", "track"}) || ValidPlay(p);
}

}  // namespace

// The limit is 160 bytes, not runes. UTF-8 validity is checked first, so the decoding loop sees
// only well-formed input. Each rune is then refused if it is a C0 control, DEL, a C1 control,
// U+2028 or U+2029.
bool validPresentationName(std::string_view name) {
  if (name.size() > kMaxName || !base::utf8::Valid(name)) return false;
  while (!name.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(name);
    name.remove_prefix(d.size);
    if (d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F) || d.rune == 0x2028 ||
        d.rune == 0x2029) {
      return false;
    }
  }
  return true;
}

base::Error AIPresentation::Check() const {
  if (!ValidPresentation(*this)) return base::Error("proto: invalid AI presentation");
  return base::Error();
}

// Appends to out without clearing it. The header limit is measured on the actual serialized JSON,
// where omitted zero fields keep it short.
base::Error AIPresentation::encodePayload(std::vector<uint8_t>& out) const {
  KIV_RETURN_IF_ERROR(Check());
  json::Writer w;
  w.BeginObject()
      .Member("Operation", Operation)
      .Member("ID", ID)
      .MemberOmitEmpty("Generation", Generation)
      .MemberOmitEmpty("Screen", Screen)
      .MemberOmitEmpty("Codec", Codec)
      .MemberOmitEmpty("Width", Width)
      .MemberOmitEmpty("Height", Height)
      .MemberOmitEmpty("VisibleWidth", VisibleWidth)
      .MemberOmitEmpty("VisibleHeight", VisibleHeight)
      .MemberOmitEmpty("AtMicros", AtMicros)
      .MemberOmitEmpty("Rotation", Rotation)
      .MemberOmitEmpty("Fullscreen", Fullscreen)
      .MemberOmitEmpty("Hidden", Hidden)
      .MemberOmitEmpty("Live", Live)
      .MemberOmitEmpty("Exact", Exact)
      .MemberOmitEmpty("More", More)
      .MemberOmitEmpty("Name", Name)
      .MemberOmitEmpty("Keyframe", Keyframe)
      .MemberOmitEmpty("Preroll", Preroll)
      .MemberOmitEmpty("Fade", Fade)
      .MemberOmitEmpty("Audio", Audio)
      .MemberOmitEmpty("Rate", Rate)
      .MemberOmitEmpty("Channels", Channels)
      .MemberOmitEmpty("Volume", Volume)
      .MemberOmitEmpty("Muted", Muted)
      .EndObject();
  if (w.str().size() > kMaxHeader) return base::Error("proto: invalid AI presentation header");
  // The 2 is for the length prefix that PutString writes ahead of the header and that Decode reads
  // back with Uint.
  out.reserve(out.size() + 2 + w.str().size() + Data.size());
  wire::PutString(out, w.str());
  out.insert(out.end(), Data.begin(), Data.end());
  return base::Error();
}

// Reads the 16-bit header length, bounds it by kMaxHeader, takes that many bytes as JSON and
// treats every remaining byte as Data.
base::Result<AIPresentation> AIPresentation::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid AI presentation payload");
  wire::Cursor in(payload);
  uint16_t length = 0;
  Bytes header;
  if (!in.Uint(&length) || length > kMaxHeader || !in.Take(length, &header)) return invalid;
  auto value = json::Parse(header.text());
  if (!value.ok() || !value->is_object()) return invalid;
  const json::Object o = *json::Object::From(*value);
  AIPresentation p;
  // The chain stops at the first Get that reports an error, and the payload is then rejected with
  // the payload message instead of that Get's error.
  if (o.Get("Operation", &p.Operation) || o.Get("ID", &p.ID) ||
      o.Get("Generation", &p.Generation) || o.Get("Screen", &p.Screen) ||
      o.Get("Codec", &p.Codec) || o.Get("Width", &p.Width) || o.Get("Height", &p.Height) ||
      o.Get("VisibleWidth", &p.VisibleWidth) || o.Get("VisibleHeight", &p.VisibleHeight) ||
      o.Get("AtMicros", &p.AtMicros) || o.Get("Rotation", &p.Rotation) ||
      o.Get("Fullscreen", &p.Fullscreen) || o.Get("Hidden", &p.Hidden) ||
      o.Get("Live", &p.Live) || o.Get("Exact", &p.Exact) || o.Get("More", &p.More) ||
      o.Get("Name", &p.Name) || o.Get("Keyframe", &p.Keyframe) ||
      o.Get("Preroll", &p.Preroll) || o.Get("Fade", &p.Fade) || o.Get("Audio", &p.Audio) ||
      o.Get("Rate", &p.Rate) || o.Get("Channels", &p.Channels) || o.Get("Volume", &p.Volume) ||
      o.Get("Muted", &p.Muted)) {
    return invalid;
  }
  // Data is set before Check, so the per-operation data and More rules apply to received chunks
  // too.
  p.Data = in.Rest();
  KIV_RETURN_IF_ERROR(p.Check());
  return p;
}

// Ties the reader's limit to the largest payload encodePayload can produce: 2 length bytes, a full
// header and a full chunk. Changing any of these without the others stops the build.
static_assert(2 + kMaxHeader + kMaxChunk == ReadLimit(MsgType::AIPresentation));

// Error may contain any valid UTF-8, controls included, up to 512 bytes. Exact is allowed only
// with status "ready".
base::Error AIPresentationResult::Check() const {
  if (ID == 0 || Error.size() > kMaxResultError || !base::utf8::Valid(Error) ||
      (Exact && Status != "ready") ||
      !OneOf(Status, {"end", "esc", "error", "ready", "shown", "stopped", "disconnected"})) {
    return base::Error("proto: invalid AI presentation result");
  }
  return base::Error();
}

base::Error AIPresentationResult::encodePayload(std::vector<uint8_t>& out) const {
  KIV_RETURN_IF_ERROR(Check());
  json::Writer w;
  w.BeginObject()
      .Member("ID", ID)
      .Member("Status", Status)
      .MemberOmitEmpty("Error", Error)
      .MemberOmitEmpty("Exact", Exact)
      .EndObject();
  // A result payload is the bare JSON, with no length prefix or chunk.
  out.insert(out.end(), w.str().begin(), w.str().end());
  return base::Error();
}

base::Result<AIPresentationResult> AIPresentationResult::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid AI presentation payload");
  // The whole payload must parse as one JSON value, so trailing text fails here with the payload
  // message.
  auto value = json::Parse(payload.text());
  if (!value.ok() || !value->is_object()) return invalid;
  const json::Object o = *json::Object::From(*value);
  AIPresentationResult r;
  if (o.Get("ID", &r.ID) || o.Get("Status", &r.Status) || o.Get("Error", &r.Error) ||
      o.Get("Exact", &r.Exact)) {
    return invalid;
  }
  KIV_RETURN_IF_ERROR(r.Check());
  return r;
}

// Erasing first keeps each number at most once. Pushing to the back makes it the most recent, and
// any excess is cut from the front. With 1,2,3,4 held, Use(5) leaves 2,3,4,5 and returns {1},
// while Use(3) leaves 1,2,4,3 and returns nothing.
std::vector<uint32_t> SlideRecency::Use(uint32_t number) {
  std::erase(numbers_, number);
  numbers_.push_back(number);
  std::vector<uint32_t> dropped;
  if (numbers_.size() > kSlidesHeld) {
    // numbers_ only changes here and grows by at most one per call, so the excess is 1 at most.
    const auto excess = static_cast<std::ptrdiff_t>(numbers_.size() - kSlidesHeld);
    dropped.assign(numbers_.begin(), numbers_.begin() + excess);
    numbers_.erase(numbers_.begin(), numbers_.begin() + excess);
  }
  return dropped;
}

}  // namespace kiv::proto
