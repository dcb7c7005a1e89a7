/*
 * Encodes and decodes the video-channel messages. VideoConfig and VideoTelemetry travel as JSON
 * text built with base::json, while the binary messages go through wire::Encode and
 * wire::DecodeAs, with each type's range checks added around those calls. Encoders run their
 * checks before calling the writer, and decoders apply theirs after DecodeAs has filled the
 * struct. The static_asserts tie each struct's wire size to its read limit in the catalogue, so
 * changing a field or a limit without the other fails the build.
 */
#include "proto/video.h"

#include "base/json.h"
#include "base/utf8.h"
#include "proto/wire.h"

namespace kiv::proto {
namespace {

namespace json = base::json;

// Equals the catalogue read limit for VideoConfig, so encodeVideoConfig refuses any text that
// ReadMsg would not accept back.
constexpr size_t kMaxVideoConfig = 16384;
// Matches the 2048-byte VideoTelemetry read limit in the catalogue.
constexpr size_t kMaxTelemetry = 2048;
constexpr size_t kMaxReason = 1024;
constexpr size_t kMaxConversion = 256;
// 4 MiB of tile data; with the tile header it makes up the ExactTile read limit, as the
// static_assert after ExactTile::Decode checks.
constexpr uint32_t kMaxExactTileData = 4194304;
constexpr size_t kMaxExactCells = 8192;
constexpr size_t kMaxVideoPartData = 65536;
// Bound on X+W and on Y+H of a decoded exact tile.
constexpr uint32_t kTileSpan = 256;
constexpr uint32_t kMaxExactLeft = 65536;

base::Error InvalidConfig() { return base::Error("invalid video config"); }
base::Error InvalidStream() { return base::Error("invalid stream"); }

void WritePipeline(json::Writer& w, const PipelineInfo& p) {
  w.BeginObject()
      .Member("Build", p.Build)
      .Member("OS", p.OS)
      .Member("CaptureAdapter", p.CaptureAdapter)
      .Member("Output", p.Output)
      .Member("EncoderDevice", p.EncoderDevice)
      .Member("RateControl", p.RateControl)
      .Member("RefreshNum", p.RefreshNum)
      .Member("RefreshDen", p.RefreshDen)
      .Member("CaptureColour", p.CaptureColour)
      .Member("RequestedColour", p.RequestedColour)
      .Member("ChromaSiting", p.ChromaSiting)
      .EndObject();
}

// Refuses members outside the eleven known names first, then reads each one in turn; the first
// failing Get ends the read with its error, leaving the fields read so far set in p.
base::Error ReadPipeline(const json::Object& o, PipelineInfo* p) {
  KIV_RETURN_IF_ERROR(o.RefuseUnknown({"Build", "OS", "CaptureAdapter", "Output",
                                       "EncoderDevice", "RateControl", "RefreshNum",
                                       "RefreshDen", "CaptureColour", "RequestedColour",
                                       "ChromaSiting"}));
  KIV_RETURN_IF_ERROR(o.Get("Build", &p->Build));
  KIV_RETURN_IF_ERROR(o.Get("OS", &p->OS));
  KIV_RETURN_IF_ERROR(o.Get("CaptureAdapter", &p->CaptureAdapter));
  KIV_RETURN_IF_ERROR(o.Get("Output", &p->Output));
  KIV_RETURN_IF_ERROR(o.Get("EncoderDevice", &p->EncoderDevice));
  KIV_RETURN_IF_ERROR(o.Get("RateControl", &p->RateControl));
  KIV_RETURN_IF_ERROR(o.Get("RefreshNum", &p->RefreshNum));
  KIV_RETURN_IF_ERROR(o.Get("RefreshDen", &p->RefreshDen));
  KIV_RETURN_IF_ERROR(o.Get("CaptureColour", &p->CaptureColour));
  KIV_RETURN_IF_ERROR(o.Get("RequestedColour", &p->RequestedColour));
  return o.Get("ChromaSiting", &p->ChromaSiting);
}

// The same pattern at the top level; Pipeline must be a nested object, fetched with GetObject and
// handed to ReadPipeline.
base::Error ReadConfig(const json::Object& o, VideoConfig* c) {
  KIV_RETURN_IF_ERROR(o.RefuseUnknown(
      {"ModeRequestID", "Generation", "Stream", "HQ", "HQReason", "Packing", "Pipeline", "Codec",
       "Hardware", "Width", "Height", "VisibleX", "VisibleY", "VisibleWidth", "VisibleHeight",
       "FPS", "BitrateKbps", "EncoderName", "Conversion", "Exact", "ExactReason"}));
  KIV_RETURN_IF_ERROR(o.Get("ModeRequestID", &c->ModeRequestID));
  KIV_RETURN_IF_ERROR(o.Get("Generation", &c->Generation));
  KIV_RETURN_IF_ERROR(o.Get("Stream", &c->Stream));
  KIV_RETURN_IF_ERROR(o.Get("HQ", &c->HQ));
  KIV_RETURN_IF_ERROR(o.Get("HQReason", &c->HQReason));
  KIV_RETURN_IF_ERROR(o.Get("Packing", &c->Packing));
  KIV_ASSIGN_OR_RETURN(json::Object pipeline, o.GetObject("Pipeline"));
  KIV_RETURN_IF_ERROR(ReadPipeline(pipeline, &c->Pipeline));
  // Codec is an enum, so it is read through a uint8_t seeded with the current value and cast back;
  // an out-of-enum byte survives the cast and String(Codec) prints it as unknown(N).
  uint8_t codec = static_cast<uint8_t>(c->Codec);
  KIV_RETURN_IF_ERROR(o.Get("Codec", &codec));
  c->Codec = static_cast<Codec>(codec);
  KIV_RETURN_IF_ERROR(o.Get("Hardware", &c->Hardware));
  KIV_RETURN_IF_ERROR(o.Get("Width", &c->Width));
  KIV_RETURN_IF_ERROR(o.Get("Height", &c->Height));
  KIV_RETURN_IF_ERROR(o.Get("VisibleX", &c->VisibleX));
  KIV_RETURN_IF_ERROR(o.Get("VisibleY", &c->VisibleY));
  KIV_RETURN_IF_ERROR(o.Get("VisibleWidth", &c->VisibleWidth));
  KIV_RETURN_IF_ERROR(o.Get("VisibleHeight", &c->VisibleHeight));
  KIV_RETURN_IF_ERROR(o.Get("FPS", &c->FPS));
  KIV_RETURN_IF_ERROR(o.Get("BitrateKbps", &c->BitrateKbps));
  KIV_RETURN_IF_ERROR(o.Get("EncoderName", &c->EncoderName));
  KIV_RETURN_IF_ERROR(o.Get("Conversion", &c->Conversion));
  KIV_RETURN_IF_ERROR(o.Get("Exact", &c->Exact));
  return o.Get("ExactReason", &c->ExactReason);
}

}  // namespace

// Checks the field bounds first, then writes the members in one fixed order, so equal configs give
// identical text. Example: Stream 2 or a 257-byte Conversion gives "invalid video config" before
// any JSON is built.
base::Result<std::string> encodeVideoConfig(const VideoConfig& c) {
  if (c.Stream >= 2 || c.EncoderName.size() > 0xFFFF || c.Conversion.size() > kMaxConversion ||
      !base::utf8::Valid(c.Conversion) || c.HQReason.size() > kMaxReason ||
      c.ExactReason.size() > kMaxReason) {
    return InvalidConfig();
  }
  json::Writer w;
  w.BeginObject()
      .Member("ModeRequestID", c.ModeRequestID)
      .Member("Generation", c.Generation)
      .Member("Stream", c.Stream)
      .Member("HQ", c.HQ)
      .Member("HQReason", c.HQReason)
      .Member("Packing", c.Packing);
  // Key followed by WritePipeline nests the pipeline object as the value of "Pipeline".
  w.Key("Pipeline");
  WritePipeline(w, c.Pipeline);
  w.Member("Codec", static_cast<uint8_t>(c.Codec))
      .Member("Hardware", c.Hardware)
      .Member("Width", c.Width)
      .Member("Height", c.Height)
      .Member("VisibleX", c.VisibleX)
      .Member("VisibleY", c.VisibleY)
      .Member("VisibleWidth", c.VisibleWidth)
      .Member("VisibleHeight", c.VisibleHeight)
      .Member("FPS", c.FPS)
      .Member("BitrateKbps", c.BitrateKbps)
      .Member("EncoderName", c.EncoderName)
      .Member("Conversion", c.Conversion)
      .MemberOmitEmpty("Exact", c.Exact)
      .MemberOmitEmpty("ExactReason", c.ExactReason)
      .EndObject();
  // Measured after building, so the whole text including escapes counts; this is the same 16384
  // bytes Decode accepts.
  if (w.str().size() > kMaxVideoConfig) return base::Error("video config too large");
  return w.Take();
}

base::Error VideoConfig::encodePayload(std::vector<uint8_t>& out) const {
  KIV_ASSIGN_OR_RETURN(std::string text, encodeVideoConfig(*this));
  out.insert(out.end(), text.begin(), text.end());
  return base::Error();
}

// Parses only the first JSON value, requires an object, reads it, allows only JSON white space
// after it, then runs the encoder on the result so a decoded config meets the same bounds as a
// written one.
base::Result<VideoConfig> VideoConfig::Decode(const Bytes& payload) {
  const std::string_view text = payload.text();
  // Size and UTF-8 are checked on the raw text before any parsing work.
  if (text.size() > kMaxVideoConfig || !base::utf8::Valid(text)) return InvalidConfig();
  KIV_ASSIGN_OR_RETURN(json::FirstValue first, json::ParseFirst(text));
  KIV_ASSIGN_OR_RETURN(json::Object object, json::Object::From(first.value));
  VideoConfig config;
  KIV_RETURN_IF_ERROR(ReadConfig(object, &config));
  // The trailing text is checked after ReadConfig, so a bad member is reported ahead of trailing
  // bytes.
  for (char c : first.rest) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return base::Error("trailing config");
  }
  // Only the error is kept: a config the writer would refuse, such as Stream 2 or a 1025-byte
  // HQReason, is refused here as well, and a re-encoding over 16384 bytes fails as too large.
  KIV_RETURN_IF_ERROR(encodeVideoConfig(config).error());
  return config;
}

base::Error VideoFrame::encodePayload(std::vector<uint8_t>& out) const {
  // Stream must be 0 or 1; Decode repeats the test after reading.
  if (Stream > 1) return InvalidStream();
  return wire::Encode(*this, out);
}

// Writes the seven header fields by hand with no stream check; the static_assert below compares
// only the wire header size with kHeaderSize.
void VideoFrame::putPrefix(std::vector<uint8_t>& out) const {
  wire::PutInt(out, Seq);
  wire::PutInt(out, TimestampUs);
  wire::Put(out, Keyframe);
  wire::PutInt(out, CaptureToSendUs);
  wire::PutInt(out, Generation);
  wire::PutInt(out, SourceSeq);
  wire::PutInt(out, Stream);
}

base::Result<VideoFrame> VideoFrame::Decode(const Bytes& payload) {
  KIV_ASSIGN_OR_RETURN(VideoFrame frame,
                       wire::DecodeAs<VideoFrame>(payload, base::ErrUnexpectedEOF(),
                                                  InvalidStream()));
  if (frame.Stream > 1) return InvalidStream();
  return frame;
}

static_assert(wire::HeaderSize<VideoFrame>() == VideoFrame::kHeaderSize);

base::Error VideoTelemetry::encodePayload(std::vector<uint8_t>& out) const {
  json::Writer w;
  w.BeginObject()
      .Member("AuxEncoded", AuxEncoded)
      .Member("AuxCapDrops", AuxCapDrops)
      .Member("VRAM", VRAM)
      .Member("VRAMKnown", VRAMKnown)
      .Member("ProcessCPU", ProcessCPU)
      .Member("CPUValid", CPUValid)
      .Member("WorkingSet", WorkingSet)
      .Member("Generation", Generation)
      .Member("SourceChanges", SourceChanges)
      .Member("MainFrames", MainFrames)
      .Member("AuxFrames", AuxFrames)
      .Member("MainBytes", MainBytes)
      .Member("AuxBytes", AuxBytes)
      .Member("MainKeyframes", MainKeyframes)
      .Member("AuxKeyframes", AuxKeyframes)
      .Member("AuxLastBytes", AuxLastBytes)
      .Member("AuxMaxBytes", AuxMaxBytes)
      .Member("AuxCapBytes", AuxCapBytes)
      .Member("ElapsedUS", ElapsedUS)
      .Member("Still", Still)
      .MemberOmitEmpty("DesktopFrames", DesktopFrames)
      .MemberOmitEmpty("Merged", Merged)
      .MemberOmitEmpty("Repeats", Repeats)
      .MemberOmitEmpty("White", White)
      .MemberOmitEmpty("AppliedKbps", AppliedKbps)
      .MemberOmitEmpty("EncoderRecovery", EncoderRecovery)
      .MemberOmitEmpty("TestPattern", TestPattern)
      .MemberOmitEmpty("InputEdges", InputEdges)
      .MemberOmitEmpty("InputApplyUs", InputApplyUs)
      .MemberOmitEmpty("InputToSendUs", InputToSendUs)
      .MemberOmitEmpty("InputFrameSeq", InputFrameSeq)
      .MemberOmitEmpty("ExactTiles", ExactTiles)
      .MemberOmitEmpty("ExactBytes", ExactBytes)
      .MemberOmitEmpty("ExactLeft", ExactLeft)
      .MemberOmitEmpty("AuxParted", AuxParted)
      .EndObject();
  // Writer errors are checked before out is touched, so out is unchanged when encoding fails.
  KIV_RETURN_IF_ERROR(w.err());
  out.insert(out.end(), w.str().begin(), w.str().end());
  return base::Error();
}

// The size check runs before parsing, so 2048 bytes bound the work; json::Parse takes the whole
// text, and no RefuseUnknown call is made here as ReadConfig does.
base::Result<VideoTelemetry> VideoTelemetry::Decode(const Bytes& payload) {
  if (payload.size() > kMaxTelemetry) return base::Error("telemetry too large");
  KIV_ASSIGN_OR_RETURN(json::Json value, json::Parse(payload.text()));
  KIV_ASSIGN_OR_RETURN(json::Object o, json::Object::From(value));
  VideoTelemetry t;
  KIV_RETURN_IF_ERROR(o.Get("AuxEncoded", &t.AuxEncoded));
  KIV_RETURN_IF_ERROR(o.Get("AuxCapDrops", &t.AuxCapDrops));
  KIV_RETURN_IF_ERROR(o.Get("VRAM", &t.VRAM));
  KIV_RETURN_IF_ERROR(o.Get("VRAMKnown", &t.VRAMKnown));
  KIV_RETURN_IF_ERROR(o.Get("ProcessCPU", &t.ProcessCPU));
  KIV_RETURN_IF_ERROR(o.Get("CPUValid", &t.CPUValid));
  KIV_RETURN_IF_ERROR(o.Get("WorkingSet", &t.WorkingSet));
  KIV_RETURN_IF_ERROR(o.Get("Generation", &t.Generation));
  KIV_RETURN_IF_ERROR(o.Get("SourceChanges", &t.SourceChanges));
  KIV_RETURN_IF_ERROR(o.Get("MainFrames", &t.MainFrames));
  KIV_RETURN_IF_ERROR(o.Get("AuxFrames", &t.AuxFrames));
  KIV_RETURN_IF_ERROR(o.Get("MainBytes", &t.MainBytes));
  KIV_RETURN_IF_ERROR(o.Get("AuxBytes", &t.AuxBytes));
  KIV_RETURN_IF_ERROR(o.Get("MainKeyframes", &t.MainKeyframes));
  KIV_RETURN_IF_ERROR(o.Get("AuxKeyframes", &t.AuxKeyframes));
  KIV_RETURN_IF_ERROR(o.Get("AuxLastBytes", &t.AuxLastBytes));
  KIV_RETURN_IF_ERROR(o.Get("AuxMaxBytes", &t.AuxMaxBytes));
  KIV_RETURN_IF_ERROR(o.Get("AuxCapBytes", &t.AuxCapBytes));
  KIV_RETURN_IF_ERROR(o.Get("ElapsedUS", &t.ElapsedUS));
  KIV_RETURN_IF_ERROR(o.Get("Still", &t.Still));
  KIV_RETURN_IF_ERROR(o.Get("DesktopFrames", &t.DesktopFrames));
  KIV_RETURN_IF_ERROR(o.Get("Merged", &t.Merged));
  KIV_RETURN_IF_ERROR(o.Get("Repeats", &t.Repeats));
  KIV_RETURN_IF_ERROR(o.Get("White", &t.White));
  KIV_RETURN_IF_ERROR(o.Get("AppliedKbps", &t.AppliedKbps));
  KIV_RETURN_IF_ERROR(o.Get("EncoderRecovery", &t.EncoderRecovery));
  KIV_RETURN_IF_ERROR(o.Get("TestPattern", &t.TestPattern));
  KIV_RETURN_IF_ERROR(o.Get("InputEdges", &t.InputEdges));
  KIV_RETURN_IF_ERROR(o.Get("InputApplyUs", &t.InputApplyUs));
  KIV_RETURN_IF_ERROR(o.Get("InputToSendUs", &t.InputToSendUs));
  KIV_RETURN_IF_ERROR(o.Get("InputFrameSeq", &t.InputFrameSeq));
  KIV_RETURN_IF_ERROR(o.Get("ExactTiles", &t.ExactTiles));
  KIV_RETURN_IF_ERROR(o.Get("ExactBytes", &t.ExactBytes));
  KIV_RETURN_IF_ERROR(o.Get("ExactLeft", &t.ExactLeft));
  KIV_RETURN_IF_ERROR(o.Get("AuxParted", &t.AuxParted));
  return t;
}

// Encoding reports "invalid stream", while Decode uses its own text for the same Stream value.
base::Error KeyframeReq::encodePayload(std::vector<uint8_t>& out) const {
  if (Stream > 1) return InvalidStream();
  return wire::Encode(*this, out);
}

base::Result<KeyframeReq> KeyframeReq::Decode(const Bytes& payload) {
  // Shared by the second DecodeAs error and the Stream check below.
  const base::Error invalid("invalid acknowledgement flags/stream");
  KIV_ASSIGN_OR_RETURN(KeyframeReq req,
                       wire::DecodeAs<KeyframeReq>(payload, base::ErrUnexpectedEOF(), invalid));
  if (req.Stream > 1) return invalid;
  return req;
}

// Ties the fixed wire size to the catalogue limit of 18 bytes, so adding or resizing a field fails
// the build until the catalogue changes too.
static_assert(wire::FixedSize<KeyframeReq>() == ReadLimit(MsgType::KeyframeReq));

base::Error VideoMode::encodePayload(std::vector<uint8_t>& out) const {
  // BitrateLevel defines 0..2 (High, Medium, Low); any larger byte is refused on both sides.
  if (static_cast<uint8_t>(Bitrate) > 2) return base::Error("invalid video mode");
  return wire::Encode(*this, out);
}

base::Result<VideoMode> VideoMode::Decode(const Bytes& payload) {
  const base::Error invalid("invalid video mode");
  // Both DecodeAs errors are the same text, so every failure reads as "invalid video mode".
  KIV_ASSIGN_OR_RETURN(VideoMode mode, wire::DecodeAs<VideoMode>(payload, invalid, invalid));
  if (static_cast<uint8_t>(mode.Bitrate) > 2) return invalid;
  return mode;
}

static_assert(wire::FixedSize<VideoMode>() == ReadLimit(MsgType::VideoMode));

base::Error CursorShape::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<CursorShape> CursorShape::Decode(const Bytes& payload) {
  // No range checks: whatever DecodeAs accepts is passed on, and both of its errors read as
  // unexpected EOF.
  return wire::DecodeAs<CursorShape>(payload, base::ErrUnexpectedEOF(), base::ErrUnexpectedEOF());
}

// The header size is pinned at 19 bytes directly, since this type's read limit is the general 32
// MiB.
static_assert(wire::HeaderSize<CursorShape>() == 19);

base::Error CursorPos::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

// Decoded field by field instead of through DecodeAs, so that only a short payload or leftover
// bytes fail, both as unexpected EOF.
base::Result<CursorPos> CursorPos::Decode(const Bytes& payload) {
  wire::Cursor in(payload);
  CursorPos pos;
  // Visible is the one boolean that reads any non-zero byte as true.
  if (wire::DecodeFields(in, pos) == wire::Status::kShort || !in.empty()) {
    return base::ErrUnexpectedEOF();
  }
  return pos;
}

static_assert(wire::FixedSize<CursorPos>() == ReadLimit(MsgType::CursorPos));

base::Error CaptureStamp::encodePayload(std::vector<uint8_t>& out) const {
  // Seq must be non-zero and QPC positive; Decode applies the same test after reading.
  if (Seq == 0 || QPC <= 0) return base::Error("proto: invalid capture stamp");
  return wire::Encode(*this, out);
}

base::Result<CaptureStamp> CaptureStamp::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid capture stamp");
  KIV_ASSIGN_OR_RETURN(CaptureStamp stamp, wire::DecodeAs<CaptureStamp>(payload, invalid, invalid));
  if (stamp.Seq == 0 || stamp.QPC <= 0) return invalid;
  return stamp;
}

static_assert(wire::FixedSize<CaptureStamp>() == ReadLimit(MsgType::CaptureStamp));

base::Error ExactTile::encodePayload(std::vector<uint8_t>& out) const {
  // Data must hold 1..4194304 bytes; the tile span and Left are tested only in Decode.
  if (W == 0 || H == 0 || Data.empty() || Data.size() > kMaxExactTileData || Seq == 0 || Kind > 1) {
    return base::Error("invalid exact tile");
  }
  return wire::Encode(*this, out);
}

base::Result<ExactTile> ExactTile::Decode(const Bytes& payload) {
  // At least one data byte past the header is required before DecodeAs runs.
  if (payload.size() < wire::HeaderSize<ExactTile>() + 1) return base::ErrUnexpectedEOF();
  KIV_ASSIGN_OR_RETURN(ExactTile tile, wire::DecodeAs<ExactTile>(payload, base::ErrUnexpectedEOF(),
                                                                 base::ErrUnexpectedEOF()));
  // The sums are taken in uint32_t; with kTileSpan 256, X 200 with W 56 reaches 256 and passes,
  // while W 57 gives 257 and is refused. The upper bound on Data comes from the read limit, not
  // from a test here.
  if (tile.W == 0 || tile.H == 0 || tile.Seq == 0 || tile.Kind > 1 ||
      uint32_t{tile.X} + tile.W > kTileSpan || uint32_t{tile.Y} + tile.H > kTileSpan ||
      tile.Left > kMaxExactLeft) {
    return base::Error("invalid exact tile");
  }
  return tile;
}

// Header plus 4194304 data bytes is the 4194341-byte read limit.
static_assert(wire::HeaderSize<ExactTile>() + kMaxExactTileData == ReadLimit(MsgType::ExactTile));

base::Error ExactClear::encodePayload(std::vector<uint8_t>& out) const {
  // 1..8192 cells.
  if (Cells.empty() || Cells.size() > kMaxExactCells) return base::Error("invalid exact clear");
  return wire::Encode(*this, out);
}

base::Result<ExactClear> ExactClear::Decode(const Bytes& payload) {
  // A payload no longer than the header holds no cells and is refused as unexpected EOF.
  if (payload.size() <= wire::HeaderSize<ExactClear>()) return base::ErrUnexpectedEOF();
  return wire::DecodeAs<ExactClear>(payload, base::ErrUnexpectedEOF(), base::ErrUnexpectedEOF());
}

static_assert(wire::HeaderSize<ExactClear>() + kMaxExactCells == ReadLimit(MsgType::ExactClear));

base::Error ExactAck::encodePayload(std::vector<uint8_t>& out) const {
  return wire::Encode(*this, out);
}

base::Result<ExactAck> ExactAck::Decode(const Bytes& payload) {
  const base::Error invalid("invalid exact acknowledgement");
  // A plain fixed-size record; both DecodeAs errors carry the same text.
  return wire::DecodeAs<ExactAck>(payload, invalid, invalid);
}

static_assert(wire::FixedSize<ExactAck>() == ReadLimit(MsgType::ExactAck));

namespace {

// Total may not exceed kMaxPayload (32 MiB) and must cover Offset plus the data, summed in 64 bits
// so large values cannot wrap. Example: Total 100000 with Offset 65536 and 34464 data bytes
// passes; 34465 bytes fail.
bool ValidPartTotal(const VideoPart& part) {
  return part.Total <= kMaxPayload && uint64_t{part.Total} >= uint64_t{part.Offset} + part.Data.size();
}

}  // namespace

base::Error VideoPart::encodePayload(std::vector<uint8_t>& out) const {
  // Data must hold 1..65536 bytes.
  if (Data.empty() || Data.size() > kMaxVideoPartData || !ValidPartTotal(*this)) {
    return base::Error("invalid video part");
  }
  return wire::Encode(*this, out);
}

base::Result<VideoPart> VideoPart::Decode(const Bytes& payload) {
  // At least one data byte past the header is required, matching the non-empty rule on the
  // encoding side.
  if (payload.size() <= wire::HeaderSize<VideoPart>()) return base::ErrUnexpectedEOF();
  KIV_ASSIGN_OR_RETURN(VideoPart part, wire::DecodeAs<VideoPart>(payload, base::ErrUnexpectedEOF(),
                                                                 base::ErrUnexpectedEOF()));
  if (!ValidPartTotal(part)) return base::Error("invalid video part");
  return part;
}

// Header plus 65536 data bytes is the 65560-byte read limit.
static_assert(wire::HeaderSize<VideoPart>() + kMaxVideoPartData == ReadLimit(MsgType::VideoPart));

}  // namespace kiv::proto
