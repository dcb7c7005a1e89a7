/*
 * Tests framing against golden bytes, round trips and error paths. GoldenRecords builds sample
 * records by name, and GoldenFrames loads the expected hex frames under the same names. The golden
 * test requires the two sets to match name for name in both directions. Other tests feed
 * hand-built headers through SpanReader, often in one-byte chunks, to pin the order and text of
 * ReadMsg's checks and how many bytes it consumes before refusing. Writer-side tests cover the
 * size bound, the records' own checks, and short or failing writes.
 */
#include "proto/frame.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "proto/test_bytes.h"

namespace kiv::proto {
namespace {

using testing::B;
using testing::Hex;
using testing::HexBytes;

std::string ErrorText(const base::Result<Message>& r) { return r.ok() ? "" : r.error().Text(); }

// chunk is passed to SpanReader; the tests use 1 and 7 to split reads across calls.
base::Result<Message> ReadFrom(const std::vector<uint8_t>& bytes, size_t chunk = 0) {
  SpanReader reader(bytes, chunk);
  return ReadMsg(reader);
}

// Builds a frame with version byte 48 and a big-endian length, so a 15-byte payload gets length
// bytes 00 00 00 0F.
std::vector<uint8_t> Frame(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f = {48, type, 0, 0, 0, 0};
  const auto n = static_cast<uint32_t>(payload.size());
  f[2] = static_cast<uint8_t>(n >> 24);
  f[3] = static_cast<uint8_t>(n >> 16);
  f[4] = static_cast<uint8_t>(n >> 8);
  f[5] = static_cast<uint8_t>(n);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// The record every golden frame must decode to and encode from.
std::map<std::string, Message> GoldenRecords() {
  // Fills the ID with 0, 1, …, 15 so every byte differs.
  SessionID counting{};
  for (uint8_t i = 0; i < 16; ++i) counting[i] = i;
  VideoConfig config;
  config.Generation = 3;
  config.HQReason = "a<b";
  config.Pipeline.Build = "dev";
  config.Pipeline.OS = "macOS 14.5";
  config.Pipeline.RateControl = "CBR";
  config.Pipeline.RefreshNum = 60;
  config.Pipeline.RefreshDen = 1;
  config.Codec = Codec::H264;
  config.Hardware = true;
  config.Width = 1280;
  config.Height = 800;
  config.VisibleWidth = 1280;
  config.VisibleHeight = 800;
  config.FPS = 60;
  config.BitrateKbps = 8000;
  config.EncoderName = "x264";
  config.Conversion = "BGRA>NV12";
  VideoTelemetry telemetry;
  telemetry.ProcessCPU = 12.5;
  telemetry.CPUValid = true;
  telemetry.WorkingSet = 1048576;
  telemetry.Generation = 1;
  telemetry.MainFrames = 30;
  telemetry.MainBytes = 123456;
  telemetry.MainKeyframes = 1;
  telemetry.ElapsedUS = 1000000;
  telemetry.AppliedKbps = 8000;
  // Hex must yield 32 bytes here; copy writes them into the fixed array that SyncOffer carries.
  std::array<uint8_t, 32> sha{};
  const auto shaBytes =
      Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::copy(shaBytes.begin(), shaBytes.end(), sha.begin());

  Profile profile;
  profile.OS = "macOS";
  profile.OSVersion = "14.5";
  profile.Cores = 8;
  profile.RAM = 17179869184u;
  profile.Disks = {Disk{"/", 1000, 0, "SSD"}};
  profile.Networks = {Network{{"192.168.1.2", "fe80::1%en0"}, "02:00:00:00:00:01", "Wi-Fi", 0,
                              {"192.168.1.1"}, ""}};
  profile.User = "ann";
  profile.GPUs = {GPU{"Apple M2", ""}};
  profile.Displays = {Display{2560, 1600, 200, 60, true}};
  profile.Power = Power{80, true};
  AIRequest click;
  click.Operation = "click";
  click.Frame = 7;
  click.Generation = 2;
  click.X = 10;
  click.Y = 20;
  click.Shot = true;
  click.Button = "left";
  AIRequest key;
  key.Operation = "key";
  key.Frame = 1;
  key.Generation = 1;
  key.Keys = {17, 65};
  key.Wait = true;
  AIResult picture;
  picture.Status = "ok";
  picture.Frame = 3;
  picture.Generation = 1;
  picture.Width = 2;
  picture.Height = 1;
  picture.NativeWidth = 4;
  picture.NativeHeight = 2;
  picture.Screen = 1;
  picture.PNG = HexBytes("89504e47");
  AIWorkflow workflow;
  workflow.Operation = "do";
  workflow.Steps.push_back(AIRequest{});
  workflow.Steps[0].Operation = "wait";
  AIWorkflowEvent step;
  step.Kind = "step";
  step.Step = 1;
  step.Result = picture;
  AIWorkflowEvent end;
  end.Kind = "end";
  end.Text = "stopped";
  end.Failed = true;
  AIPresentation show;
  show.Operation = "show";
  show.ID = 1;
  show.Generation = 9;
  show.Name = "Deck";
  show.Data = B("img");
  PostitState note;
  note.Text = "Buy milk";
  note.Version = 3;
  note.Edited = PostitEdited{1700000000000, "ann", true};
  note.Shown = true;
  note.Writable = true;

  // Keyed by name, so iteration, and with it AllSamples, runs in name order; some types appear
  // twice, as with HelloFull and AIRequestKeys, to cover a second set of field values.
  return {
      {"Hello", Hello{.Kind = SessionKind::Screen, .SessionID = {}, .Role = ChannelRole::Video,
                      .Codecs = {Codec::HEVC}, .Hostname = "abc", .Username = "ann",
                      .KivID = "", .Description = ""}},
      {"HelloFull", Hello{.Kind = SessionKind::Shell, .SessionID = counting,
                          .Role = ChannelRole::Control, .Codecs = {Codec::H264, Codec::HEVC},
                          .Hostname = "mac", .Username = "bo", .KivID = "a1b-2c3",
                          .Description = "Hi"}},
      {"VideoConfig", config},
      {"VideoFrame", VideoFrame{.Generation = 2, .SourceSeq = 5, .Stream = 0, .Seq = 5,
                                .TimestampUs = 1000, .Keyframe = true, .CaptureToSendUs = 2500,
                                .Data = HexBytes("00000001 65")}},
      {"CursorShape", CursorShape{1, 2, 3, 4, 2, 1, 8, HexBytes("aaaaaaaaaaaaaaaa")}},
      {"CursorPos", CursorPos{7, true, -1, 2, 9}},
      {"Key", Key{0x41, 0x1e, true, false}},
      {"Text", Text{"h\xC3\xA9\n"}},
      {"Pointer", Pointer{PointerAction::Press, PointerButton::Left, 100, -2, 1, 3}},
      {"Wheel", Wheel{10, 20, 0, -120, 1}},
      {"KeyframeReq", KeyframeReq{.Generation = 2, .Stream = 0, .AckSeq = 9,
                                  .ForceKeyframe = true}},
      {"Ping", Ping{1, 0x0102030405060708}},
      {"Pong", Pong{1, 0x0102030405060708}},
      {"Status", Status{2, "Busy."}},
      {"InputReset", InputReset{}},
      {"LockState", LockState{true, false}},
      {"InputStatus", InputStatus{true, "No."}},
      {"ClipboardState", ClipboardState{true}},
      {"ClipboardChunk", ClipboardChunk{1, 5, 0, B("hello")}},
      {"SecureAttention", SecureAttention{}},
      {"CaptureStamp", CaptureStamp{1, 2}},
      {"VideoMode", VideoMode{4, true, BitrateLevel::Low, false}},
      {"VideoTelemetry", telemetry},
      {"ShellStart", ShellStart{80, 24}},
      {"ShellReady", ShellReady{"/bin/zsh", "ann"}},
      {"ShellInput", ShellInput{B("ls\r")}},
      {"ShellOutput", ShellOutput{B("ok")}},
      {"ShellResize", ShellResize{100, 30}},
      {"ShellClose", ShellClose{}},
      {"ShellExit", ShellExit{1, "exit"}},
      {"AdminRights", AdminRights{}},
      {"ScreenList", ScreenList{7, 1, 0, {{0, 0, 1280, 800, true}, {1280, -100, 1920, 1080, false}}}},
      {"SelectScreen", SelectScreen{7, 2}},
      {"SyncOpen", SyncOpen{}},
      {"SyncState", SyncState{0, ""}},
      {"SyncOffer", SyncOffer{1, 3, sha, "a.txt"}},
      {"SyncChunk", SyncChunk{1, 0, B("abc")}},
      {"SyncAck", SyncAck{1, 3, 0}},
      {"SyncCancel", SyncCancel{1}},
      {"SyncRemove", SyncRemove{"a.txt"}},
      {"SyncFree", SyncFree{uint64_t{1} << 40}},
      {"SyncPriority", SyncPriority{true}},
      {"ControlState", ControlState{2, "Hi"}},
      {"RemoteAction", RemoteAction{3}},
      {"LockOffer", LockOffer{true}},
      {"LockOnEnd", LockOnEnd{true, false}},
      {"ExactTile", ExactTile{1, 2, 3, 0, 16, 16, 16, 1, 0, HexBytes("ff")}},
      {"ExactClear", ExactClear{1, 2, HexBytes("0102")}},
      {"ExactAck", ExactAck{1, 2}},
      {"VideoPart", VideoPart{1, 2, 0, 3, HexBytes("aabbcc")}},
      {"Recording", Recording{true}},
      {"SystemProfile", SystemProfile{profile, 2}},
      {"PointState", PointState{true, "ok"}},
      {"Point", Point{1, 2, 10, 20}},
      {"AssistState", AssistState{true, true, true, 2, ""}},
      {"Bubble", Bubble{9, true, false, true, "> #42 now"}},
      {"BubbleAnswer", BubbleAnswer{9, 1}},
      {"Ink", Ink{1, 1, 3, true, false, 4, {10, -1}, {20, 0}}},
      {"HeldClick", HeldClick{4, 2, 100, 200}},
      {"AIRequest", click},
      {"AIRequestKeys", key},
      {"AIResult", picture},
      {"ShellExec", ShellExec{"ls -l"}},
      {"AIWorkflow", workflow},
      {"AIWorkflowEvent", step},
      {"AIWorkflowEventEnd", end},
      {"AIPresentation", show},
      {"AIPresentationResult", AIPresentationResult{1, "ready", "", true}},
      {"ScriptExec", ScriptExec{"mac", "user", "job.sh", "echo <hi>", 60}},
      {"PostitState", note},
      {"PostitEdit", PostitEdit{5, "append", 0, "eggs", false}},
  };
}

std::map<std::string, std::vector<uint8_t>> GoldenFrames() {
  std::ifstream file(KIV_PROTO_TESTDATA "/golden_frames.txt");
  std::map<std::string, std::vector<uint8_t>> frames;
  std::string line;
  while (std::getline(file, line)) {
    // Blank lines and lines starting with '#' are skipped; every other line is a name, one space,
    // then the hex frame.
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    frames[line.substr(0, space)] = Hex(line.substr(space + 1));
  }
  return frames;
}

TEST(GoldenTest, EveryFrameMatchesItsRecordBothWays) {
  const auto frames = GoldenFrames();
  const auto records = GoldenRecords();
  // Equal counts plus the contains check below mean every record has a frame and every frame has a
  // record.
  ASSERT_EQ(frames.size(), records.size());
  for (const auto& [name, record] : records) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(frames.contains(name));
    const std::vector<uint8_t>& golden = frames.at(name);
    VectorWriter writer;
    // A default base::Error, which WriteMsg returns on success, tests false.
    ASSERT_FALSE(WriteMsg(writer, record));
    EXPECT_EQ(writer.bytes(), golden);
    // The whole frame must go out in one Write call.
    EXPECT_EQ(writer.writes(), 1u);
    // Decoding starts from the golden bytes rather than the written ones, so matching encoder and
    // decoder faults cannot cancel out.
    auto decoded = ReadFrom(golden);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
    EXPECT_EQ(decoded->Type(), record.Type());
    EXPECT_TRUE(*decoded == record);
  }
}

// A sample of every one of the 68 types.
std::vector<Message> AllSamples() {
  std::vector<Message> samples;
  for (auto& [name, record] : GoldenRecords()) samples.push_back(record);
  return samples;
}

TEST(FrameTest, EveryTypeRoundTripsThroughOneStream) {
  const std::vector<Message> samples = AllSamples();
  std::set<MsgType> types;
  VectorWriter writer;
  for (const Message& m : samples) {
    ASSERT_FALSE(WriteMsg(writer, m)) << MsgTypeName(m.Type());
    types.insert(m.Type());
  }
  // The distinct types among the samples must number kMaxMsgType, and each sample must take
  // exactly one Write.
  EXPECT_EQ(types.size(), kMaxMsgType);
  EXPECT_EQ(writer.writes(), samples.size());
  // Read back in pieces of 7 bytes, so frames are split anywhere.
  SpanReader reader(writer.bytes(), 7);
  std::vector<Message> read;
  for (size_t i = 0; i < samples.size(); ++i) {
    // Frames come back in sample order because the writer appended them in that order.
    auto m = ReadMsg(reader);
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_TRUE(*m == samples[i]) << MsgTypeName(samples[i].Type());
    read.push_back(*m);
  }
  // After the last frame the reader is empty, so the next ReadMsg ends with the EOF sentinel
  // rather than unexpected EOF.
  EXPECT_TRUE(ReadMsg(reader).error().Is(base::ErrEOF()));
  // Byte fields still refer to their own frames after later reads.
  EXPECT_EQ(read[0].Type(), samples[0].Type());
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_TRUE(read[i] == samples[i]);
}

TEST(FrameTest, DecodedBytesReferIntoTheFrameBuffer) {
  // Type 26 decodes as ShellOutput, as the As check below requires.
  const auto frame = Frame(26, Hex("'terminal output'"));
  SpanReader reader(frame);
  auto m = ReadMsg(reader);
  ASSERT_TRUE(m.ok());
  const ShellOutput* out = m->As<ShellOutput>();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Data.text(), "terminal output");
  // Not a pointer into the stream's bytes: the frame has a buffer of its own.
  EXPECT_FALSE(out->Data.data() >= frame.data() && out->Data.data() < frame.data() + frame.size());
}

TEST(FrameTest, ReadChecksComeInOrderWithTheirTexts) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Each case runs whole and in one-byte chunks and must give the same text both ways. A wrong
  // version wins even with a huge length, and a 0xFFFFFFFF length for type 14 reports the global
  // bound rather than its limit of 0. The checks therefore run version, type, global bound, then
  // type limit. For the limits, 0x1003 is 4099 against 4098 and 0x4001 is 16385 against 16384.
  const Case cases[] = {
      {{}, "EOF"},
      {{48, 11, 0}, "unexpected EOF"},
      {{47, 11, 0, 0, 0, 16}, "proto: unsupported version 47 (requires 48)"},
      {{47, 0, 0xff, 0xff, 0xff, 0xff}, "proto: unsupported version 47 (requires 48)"},
      {{48, 0, 0, 0, 0, 0}, "proto: unknown message type 0"},
      {{48, 69, 0xff, 0xff, 0xff, 0xff}, "proto: unknown message type 69"},
      {{48, 255, 0, 0, 0, 0}, "proto: unknown message type 255"},
      {{48, 3, 0x02, 0x00, 0x00, 0x01}, "proto: payload length 33554433 exceeds maximum 33554432"},
      {{48, 14, 0xff, 0xff, 0xff, 0xff}, "proto: payload length 4294967295 exceeds maximum 33554432"},
      {{48, 14, 0, 0, 0, 1}, "proto: message 14 exceeds payload limit 0"},
      {{48, 6, 0, 0, 0, 7}, "proto: message 6 exceeds payload limit 6"},
      {{48, 11, 0, 0, 0, 17}, "proto: message 11 exceeds payload limit 16"},
      {{48, 7, 0, 0, 0x10, 0x03}, "proto: message 7 exceeds payload limit 4098"},
      {{48, 1, 0, 0, 0x40, 0x01}, "proto: message 1 exceeds payload limit 16384"},
      {{48, 6, 0, 0, 0, 6}, "EOF"},
      {{48, 6, 0, 0, 0, 6, 0, 0x41}, "unexpected EOF"},
      {{48, 11, 0, 0, 0, 0}, "unexpected EOF"},
      {Frame(11, std::vector<uint8_t>(15)), "unexpected EOF"},
  };
  // A length-6 header with no payload gives plain EOF, and one with two of its six bytes gives
  // unexpected EOF. For type 11, whose limit is 16, a zero-byte or 15-byte payload passes the
  // header checks and then fails decoding with unexpected EOF.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(ErrorText(ReadFrom(c.bytes)), c.error);
    EXPECT_EQ(ErrorText(ReadFrom(c.bytes, 1)), c.error);
  }
  // The stream's end errors are the shared sentinels.
  EXPECT_TRUE(ReadFrom({}).error().Is(base::ErrEOF()));
  // Is compares against the shared error values, not just their text.
  EXPECT_TRUE(ReadFrom({48, 11, 0}).error().Is(base::ErrUnexpectedEOF()));
}

TEST(FrameTest, LimitsAreCheckedBeforeAnyPayloadByteIsRead) {
  struct Case {
    std::vector<uint8_t> header;
    bool passes;  // passes the frame checks (then ends inside the payload)
  };
  // Each header is followed by 100 bytes of 0xEE, and every case must still fail.
  const Case cases[] = {
      {{48, 3, 0x02, 0x00, 0x00, 0x01}, false},
      {{48, 3, 0x02, 0x00, 0x00, 0x00}, true},
      {{48, 4, 0x02, 0x00, 0x00, 0x00}, true},
      {{48, 6, 0, 0, 0, 7}, false},
      {{48, 6, 0, 0, 0, 6}, true},
      {{48, 55, 0x00, 0x80, 0x04, 0x02}, true},   // AIResult at its limit 8389634
      {{48, 55, 0x00, 0x80, 0x04, 0x03}, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = c.header;
    bytes.resize(bytes.size() + 100, 0xEE);
    SpanReader reader(bytes);
    auto r = ReadMsg(reader);
    ASSERT_FALSE(r.ok());
    // Rebuilds the big-endian length from the header to predict how far the reader got.
    const size_t length = (size_t{c.header[2]} << 24) | (size_t{c.header[3]} << 16) |
                          (size_t{c.header[4]} << 8) | c.header[5];
    if (c.passes) {
      // A passing header lets ReadMsg read the payload, capped at what exists: length 6 consumes
      // 12 bytes, and the AIResult case consumes all 106.
      EXPECT_EQ(reader.consumed(), std::min(bytes.size(), kHeaderSize + length));
    } else {
      // A refused header stops after exactly the six header bytes, before any payload buffer is
      // allocated.
      EXPECT_EQ(reader.consumed(), kHeaderSize) << r.error().Text();
    }
  }
}

TEST(FrameTest, FullSizeVideoFrameIsAccepted) {
  // Sized so the VideoFrame prefix plus its data equals kMaxPayload exactly.
  std::vector<uint8_t> data(kMaxPayload - VideoFrame::kHeaderSize, 0x5A);
  VideoFrame frame;
  frame.Seq = 1;
  frame.Data = Bytes::From(data);
  VectorWriter writer;
  ASSERT_FALSE(WriteMsg(writer, frame));
  // Type byte 3, and the length bytes 02 00 00 00 encode 33554432, the bound itself.
  ASSERT_EQ(writer.bytes().size(), kHeaderSize + kMaxPayload);
  EXPECT_EQ(std::vector<uint8_t>(writer.bytes().begin(), writer.bytes().begin() + 6),
            (std::vector<uint8_t>{48, 3, 0x02, 0, 0, 0}));
  // The maximum-size frame reads back too, so kMaxPayload passes both the global bound and
  // VideoFrame's read limit.
  auto m = ReadFrom(writer.bytes());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  EXPECT_EQ(m->As<VideoFrame>()->Data.size(), data.size());

  VideoFrame tooLarge;
  // One byte more gives a payload of 33554433, refused before any Write call.
  tooLarge.Data = Bytes::From(std::vector<uint8_t>(data.size() + 1));
  VectorWriter unused;
  EXPECT_EQ(WriteMsg(unused, tooLarge).Text(),
            "proto: payload size 33554433 exceeds maximum 33554432");
  EXPECT_EQ(unused.writes(), 0u);
  // Positional initialisation puts 2 in Stream, which is above 1.
  EXPECT_EQ(WriteMsg(unused, VideoFrame{0, 0, 2, 0, 0, false, 0, {}}).Text(), "invalid stream");
}

TEST(FrameTest, OversizedPayloadIsRefusedOnTheGeneralPath) {
  const ShellOutput big{Bytes::From(std::vector<uint8_t>(kMaxPayload + 1))};
  VectorWriter writer;
  // The record's own check comes first and its error is returned unchanged.
  EXPECT_EQ(WriteMsg(writer, big).Text(), "proto: invalid shell data length");
  CursorShape cursor;
  // The 33554433 in the message implies 19 bytes of CursorShape fields before its data: 33554432 -
  // 18 + 19.
  cursor.Data = Bytes::From(std::vector<uint8_t>(kMaxPayload - 18));
  EXPECT_EQ(WriteMsg(writer, cursor).Text(),
            "proto: payload size 33554433 exceeds maximum 33554432");
  // Neither refused write reached the writer.
  EXPECT_EQ(writer.writes(), 0u);
}

TEST(FrameTest, StatusWithTheLongestTextHasTheExpectedHeader) {
  VectorWriter writer;
  // 65535 is the largest text that Status's encodePayload accepts.
  ASSERT_FALSE(WriteMsg(writer, Status{1, std::string(65535, 'x')}));
  // Payload 65538 is the code byte, a two-byte length and the text, so the header's length bytes
  // read 00 01 00 02.
  ASSERT_EQ(writer.bytes().size(), 6u + 65538u);
  EXPECT_EQ(std::vector<uint8_t>(writer.bytes().begin(), writer.bytes().begin() + 9),
            (std::vector<uint8_t>{48, 13, 0, 1, 0, 2, 1, 0xff, 0xff}));
  // One character more is refused by Status's own check.
  EXPECT_EQ(WriteMsg(writer, Status{1, std::string(65536, 'x')}).Text(),
            "proto: status text too long");
}

// A writer that takes fewer bytes than offered, or fails.
class StingyWriter : public Writer {
 public:
  explicit StingyWriter(base::Error err) : err_(std::move(err)) {}
  // Takes one byte fewer than offered, or fails with err_ when it is set.
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    if (err_) return err_;
    return data.size() - 1;
  }

 private:
  base::Error err_;
};

TEST(FrameTest, WriteErrorsAreReturned) {
  StingyWriter shortWriter{base::Error()};
  // One byte short triggers WriteMsg's short-write check, and the writer's own error comes back as
  // that same error.
  EXPECT_TRUE(WriteMsg(shortWriter, Ping{}).Is(base::ErrShortWrite()));
  const base::Error broken("broken pipe");
  StingyWriter failing{broken};
  EXPECT_TRUE(WriteMsg(failing, Ping{}).Is(broken));
}

TEST(FrameTest, CatalogueNamesAndStrings) {
  EXPECT_EQ(MsgTypeName(MsgType::Hello), "Hello");
  EXPECT_EQ(MsgTypeName(MsgType::Recording), "Recording");
  // Type 0 has no name and prints as unknown.
  EXPECT_EQ(MsgTypeName(static_cast<MsgType>(0)), "unknown");
  // AIWorkflowEvent's read limit is pinned at a fixed value.
  EXPECT_EQ(ReadLimit(MsgType::AIWorkflowEvent), 8593412u);
  // Unlisted codec values print as unknown with their number.
  EXPECT_EQ(String(static_cast<Codec>(0)), "unknown(0)");
  EXPECT_EQ(String(Codec::AV1), "av1");
  EXPECT_EQ(String(Codec::HEVC), "hevc");
  EXPECT_EQ(String(Codec::H264), "h264");
  EXPECT_EQ(String(static_cast<Codec>(200)), "unknown(200)");
  EXPECT_EQ(String(BitrateLevel::High), "High");
  EXPECT_EQ(String(BitrateLevel::Medium), "Medium");
  EXPECT_EQ(String(BitrateLevel::Low), "Low");
  // An unlisted BitrateLevel prints as High.
  EXPECT_EQ(String(static_cast<BitrateLevel>(7)), "High");
}

TEST(FrameTest, PlainTextRule) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // Accepted: empty text, multi-byte UTF-8, the C1 control U+0085 and the replacement character.
  // Refused: tab, newline, DEL, NUL and invalid UTF-8. The refused controls shown are all ASCII,
  // while U+0085 passes.
  const Case cases[] = {
      {"", true},
      {"Ren\xC3\xA9" "e's Mac", true},
      {"\xC2\x85 C1 control", true},
      {"\xEF\xBF\xBD", true},
      {"tab\there", false},
      {"line\n", false},
      {"del\x7F", false},
      {std::string_view("nul\0", 4), false},
      {"bad \xFF utf8", false},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the bytes so a failing case is readable.
    EXPECT_EQ(validHelloText(c.text), c.valid) << ::testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace kiv::proto
