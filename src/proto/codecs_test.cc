/*
 * Tests the kiv::proto payload codecs against tables of raw payloads and message values. Read
 * cases send a payload and its message type through the read path and compare the error text. An
 * empty expected error means the payload must be accepted. Write cases check encoding of values
 * the same way through ExpectWriteCases. A separate table calls DecodePayload directly to reach
 * checks that the read size limits would otherwise hide. Further tests pin exact encoded layouts,
 * the JSON form of video config and telemetry, and Hello's viewer label and machine-metadata
 * rules.
 */
#include <gtest/gtest.h>

#include "proto/frame.h"
#include "proto/test_bytes.h"
#include "proto/test_cases.h"

namespace kiv::proto {
namespace {

using testing::B;
using testing::ExpectReadCases;
using testing::ExpectWriteCases;
using testing::Hex;
using testing::HexBytes;
using testing::Read;
using testing::ReadCase;
using testing::WriteCase;

// Joins the parts in order into one buffer. An empty list or empty parts simply add nothing, which
// lets cases splice optional pieces such as Repeat(0, 0).
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// n copies of byte b. Used both for all-zero fixed-size payloads and for filler data of a chosen
// length.
std::vector<uint8_t> Repeat(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }

// Big-endian two-byte length prefix holding only the low 16 bits of n. For example, 300 gives
// {0x01, 0x2C}, and 65536 would wrap to {0x00, 0x00}, so callers must keep pieces under 65536
// bytes.
std::vector<uint8_t> Len16(size_t n) {
  return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

// A Hello payload with the given pieces.
std::vector<uint8_t> HelloPayload(std::string_view host, std::string_view kivID,
                                  std::string_view description, uint8_t kind) {
  // Layout: the same three leading bytes that ExampleLayouts shows for a Screen/Video/HEVC Hello,
  // then length-prefixed host, a fixed 3-byte user "ann", 16 zero bytes, then length-prefixed
  // kivID and description, then the kind byte last. With host "abc" and both strings empty, that
  // is 3+5+5+16+2+2+1 = 34 bytes.
  return Concat({Hex("01 01 02"), Len16(host.size()), {host.begin(), host.end()},
                 Hex("0003 'ann'"), Repeat(16, 0), Len16(kivID.size()),
                 {kivID.begin(), kivID.end()}, Len16(description.size()),
                 {description.begin(), description.end()}, {kind}});
}

// Builds n copies of a two-byte UTF-8 sequence, so the string has n characters but 2n bytes. The
// 100/101 description cases therefore sit at 200 and 202 bytes.
std::string Accented(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

// Each entry is {name, type, payload, expected error}. A case that names a later field but fails
// with an earlier field's error proves the order in which the decoder checks fields.
std::vector<ReadCase> ReadCases() {
  // One 13-byte screen record: two 4-byte fields, two 2-byte fields and one flag byte. Screen-list
  // lengths below are always 7 + 13 * count.
  const auto screen = Hex("00000000 00000000 0500 0320 01");
  // Seven-byte screen-list header whose last byte is the count, here 0x10 = 16. After the loop the
  // payload is 7 + 16*13 = 215 bytes, the largest count accepted. The decoder table shows that a
  // count of 17 is refused.
  std::vector<uint8_t> sixteen = Hex("00000001 01 00 10");
  for (int i = 0; i < 16; ++i) sixteen.insert(sixteen.end(), screen.begin(), screen.end());
  // Notable rules the table pins: Hello checks kind before machine metadata and metadata before
  // host text. The "hello kind 3 first" and "metadata before text" cases carry several faults to
  // show this. Ping and Pong must be exactly 16 bytes. Text's read limit 4098 is its 2-byte length
  // plus 4096 characters. In ExactTile, x+w and y+h may reach 256 but not 257. A video or
  // clipboard piece fails once offset plus data length passes its total, for example 10+11 = 21 >
  // 20. Screen lists must be exactly 7 + 13 * count bytes long.
  return {
      // Hello.
      {"hello one byte", MsgType::Hello, Hex("01"), "unexpected EOF"},
      {"hello extra byte", MsgType::Hello, Concat({HelloPayload("abc", "", "", 0), {0}}),
       "unexpected EOF"},
      {"hello cut in host", MsgType::Hello, Hex("01 01 02 0003 'ab'"), "unexpected EOF"},
      {"hello kind 3 first", MsgType::Hello, HelloPayload("a\tb", "BAD", "", 3),
       "proto: invalid session kind"},
      {"hello kind 2", MsgType::Hello, HelloPayload("abc", "", "", 2), ""},
      {"kiv id", MsgType::Hello, HelloPayload("abc", "0af-9b1", "", 0), ""},
      {"kiv id upper", MsgType::Hello, HelloPayload("abc", "0AF-9B1", "", 0),
       "proto: invalid machine metadata"},
      {"kiv id no hyphen", MsgType::Hello, HelloPayload("abc", "0af09b1", "", 0),
       "proto: invalid machine metadata"},
      {"kiv id long", MsgType::Hello, HelloPayload("abc", "0af-9b12", "", 0),
       "proto: invalid machine metadata"},
      {"kiv id underscore", MsgType::Hello, HelloPayload("abc", "0af_9b1", "", 0),
       "proto: invalid machine metadata"},
      {"description 100", MsgType::Hello, HelloPayload("abc", "", Accented(100), 0), ""},
      {"description 101", MsgType::Hello, HelloPayload("abc", "", Accented(101), 0),
       "proto: invalid machine metadata"},
      {"description line feed", MsgType::Hello, HelloPayload("abc", "", "a\nb", 0),
       "proto: invalid machine metadata"},
      {"metadata before text", MsgType::Hello, HelloPayload("a\tb", "x", "", 0),
       "proto: invalid machine metadata"},
      {"host tab", MsgType::Hello, HelloPayload("a\tb", "", "", 0), "proto: invalid text in Hello"},
      {"host bad utf8", MsgType::Hello, HelloPayload("a\xFF", "", "", 0),
       "proto: invalid text in Hello"},
      // Status, Ping, Pong.
      {"status 2 bytes", MsgType::Status, Hex("01 00"), "unexpected EOF"},
      {"status short text", MsgType::Status, Hex("01 0001"), "unexpected EOF"},
      {"status long text", MsgType::Status, Hex("01 0001 41 42"), "unexpected EOF"},
      {"status empty text", MsgType::Status, Hex("04 0000"), ""},
      {"status raw bytes", MsgType::Status, Hex("02 0002 ff fe"), ""},
      {"ping 15", MsgType::Ping, Repeat(15, 0), "unexpected EOF"},
      {"ping 0", MsgType::Ping, {}, "unexpected EOF"},
      {"ping 17", MsgType::Ping, Repeat(17, 0), "proto: message 11 exceeds payload limit 16"},
      {"pong 15", MsgType::Pong, Repeat(15, 0), "unexpected EOF"},
      // Video.
      {"config unknown member", MsgType::VideoConfig, Hex("'{\"Generation\":1,\"Extra\":2}'"),
       "json: unknown field \"Extra\""},
      {"config unknown pipeline member", MsgType::VideoConfig,
       Hex("'{\"Pipeline\":{\"GPU\":\"x\"}}'"), "json: unknown field \"GPU\""},
      {"config second object", MsgType::VideoConfig, Hex("'{\"Generation\":1}{}'"),
       "trailing config"},
      {"config trailing space", MsgType::VideoConfig, Hex("'{\"generation\":1} ' 0a 09 0d"), ""},
      {"config stream 2", MsgType::VideoConfig, Hex("'{\"Stream\":2}'"), "invalid video config"},
      {"config stream 300", MsgType::VideoConfig, Hex("'{\"Stream\":300}'"),
       "json: cannot unmarshal number 300 into member \"Stream\" of type uint8"},
      {"config wrong type", MsgType::VideoConfig, Hex("'{\"Width\":\"wide\"}'"),
       "json: cannot unmarshal string into member \"Width\" of type uint16"},
      {"config bad utf8", MsgType::VideoConfig, Hex("'{\"OS\":\"' ff '\"}'"), "invalid video config"},
      {"config not json", MsgType::VideoConfig, Hex("'{'"), "json: unexpected end of JSON input"},
      {"frame 38", MsgType::VideoFrame, Repeat(38, 0), ""},
      {"frame 37", MsgType::VideoFrame, Repeat(37, 0), "unexpected EOF"},
      {"frame keyframe 2", MsgType::VideoFrame, Concat({Repeat(16, 0), {2}, Repeat(21, 0)}),
       "invalid stream"},
      {"frame stream 2", MsgType::VideoFrame, Concat({Repeat(37, 0), {2}}), "invalid stream"},
      {"frame stream 1", MsgType::VideoFrame, Concat({Repeat(37, 0), {1}, Hex("aa")}), ""},
      {"ack stream 1", MsgType::KeyframeReq, Concat({Repeat(17, 0), {1}}), ""},
      {"ack stream 2", MsgType::KeyframeReq, Concat({Repeat(17, 0), {2}}),
       "invalid acknowledgement flags/stream"},
      {"ack force 2", MsgType::KeyframeReq, Concat({Repeat(8, 0), {2}, Repeat(9, 0)}),
       "invalid acknowledgement flags/stream"},
      {"ack 17", MsgType::KeyframeReq, Repeat(17, 0), "unexpected EOF"},
      {"mode bitrate 3", MsgType::VideoMode, Hex("0000000000000001 00 03 00"), "invalid video mode"},
      {"mode bitrate 2", MsgType::VideoMode, Hex("0000000000000001 00 02 00"), ""},
      {"mode hq 2", MsgType::VideoMode, Hex("0000000000000001 02 00 00"), "invalid video mode"},
      {"mode exact 2", MsgType::VideoMode, Hex("0000000000000001 00 00 02"), "invalid video mode"},
      {"mode 10", MsgType::VideoMode, Repeat(10, 0), "invalid video mode"},
      {"telemetry unknown member", MsgType::VideoTelemetry, Hex("'{\"Generation\":4,\"New\":[1]}'"),
       ""},
      {"telemetry trailing", MsgType::VideoTelemetry, Hex("'{}x'"),
       "json: invalid character at byte 2"},
      {"telemetry wrong type", MsgType::VideoTelemetry, Hex("'{\"Still\":1}'"),
       "json: cannot unmarshal number into member \"Still\" of type bool"},
      {"cursor shape 18", MsgType::CursorShape, Repeat(18, 0), "unexpected EOF"},
      {"cursor shape 19", MsgType::CursorShape, Repeat(19, 0), ""},
      {"cursor pos 24", MsgType::CursorPos, Repeat(24, 0), "unexpected EOF"},
      {"stamp seq 0", MsgType::CaptureStamp, Hex("0000000000000000 0000000000000001"),
       "proto: invalid capture stamp"},
      {"stamp qpc 0", MsgType::CaptureStamp, Hex("0000000000000001 0000000000000000"),
       "proto: invalid capture stamp"},
      {"stamp qpc negative", MsgType::CaptureStamp, Hex("0000000000000001 ffffffffffffffff"),
       "proto: invalid capture stamp"},
      {"stamp 15", MsgType::CaptureStamp, Repeat(15, 1), "proto: invalid capture stamp"},
      {"tile x+w 257", MsgType::ExactTile,
       Hex("0000000000000001 0000000000000002 0000000000000003 00c8 0000 0039 0001 00 00000000 ff"),
       "invalid exact tile"},
      {"tile x+w 256", MsgType::ExactTile,
       Hex("0000000000000001 0000000000000002 0000000000000003 00c8 0000 0038 0001 00 00000000 ff"),
       ""},
      {"tile y+h 257", MsgType::ExactTile,
       Hex("0000000000000001 0000000000000002 0000000000000003 0000 0100 0001 0001 00 00000000 ff"),
       "invalid exact tile"},
      {"tile w 0", MsgType::ExactTile,
       Hex("0000000000000001 0000000000000002 0000000000000003 0000 0000 0000 0001 00 00000000 ff"),
       "invalid exact tile"},
      {"tile seq 0", MsgType::ExactTile,
       Hex("0000000000000001 0000000000000002 0000000000000000 0000 0000 0001 0001 00 00000000 ff"),
       "invalid exact tile"},
      {"tile kind 2", MsgType::ExactTile,
       Hex("0000000000000001 0000000000000002 0000000000000003 0000 0000 0001 0001 02 00000000 ff"),
       "invalid exact tile"},
      {"tile left 65537", MsgType::ExactTile,
       Hex("0000000000000001 0000000000000002 0000000000000003 0000 0000 0001 0001 00 00010001 ff"),
       "invalid exact tile"},
      {"tile no data", MsgType::ExactTile, Repeat(37, 1), "unexpected EOF"},
      {"clear 16", MsgType::ExactClear, Repeat(16, 0), "unexpected EOF"},
      {"clear 17", MsgType::ExactClear, Repeat(17, 0), ""},
      {"exact ack 15", MsgType::ExactAck, Repeat(15, 0), "invalid exact acknowledgement"},
      {"part 11 bytes past total", MsgType::VideoPart,
       Concat({Hex("0000000000000001 0000000000000002 0000000a 00000014"), Repeat(11, 7)}),
       "invalid video part"},
      {"part fits total", MsgType::VideoPart,
       Concat({Hex("0000000000000001 0000000000000002 0000000a 00000014"), Repeat(10, 7)}), ""},
      {"part total too large", MsgType::VideoPart,
       Hex("0000000000000001 0000000000000002 00000000 02000001 aa"), "invalid video part"},
      {"part offset overflow", MsgType::VideoPart,
       Hex("0000000000000001 0000000000000002 ffffffff ffffffff aa"), "invalid video part"},
      {"part 24", MsgType::VideoPart, Repeat(24, 0), "unexpected EOF"},
      // Input.
      {"key vk 6", MsgType::Key, Hex("0006 0000 01 00"), "proto: invalid key event"},
      {"key vk 255", MsgType::Key, Hex("00ff 0000 01 00"), "proto: invalid key event"},
      {"key vk 7", MsgType::Key, Hex("0007 0000 01 00"), ""},
      {"key vk 254", MsgType::Key, Hex("00fe 0000 00 01"), ""},
      {"key vk 263", MsgType::Key, Hex("0107 0000 01 00"), "proto: invalid key event"},
      {"key down 2", MsgType::Key, Hex("0041 0000 02 00"), "proto: invalid key event"},
      {"key extended 2", MsgType::Key, Hex("0041 0000 00 02"), "proto: invalid key event"},
      {"key 5", MsgType::Key, Hex("0041 0000 01"), "unexpected EOF"},
      {"text 4096", MsgType::Text, Concat({Hex("1000"), Repeat(4096, 'a')}), ""},
      {"text 4097", MsgType::Text, Concat({Hex("1001"), Repeat(4097, 'a')}),
       "proto: message 7 exceeds payload limit 4098"},
      {"text says 5 carries 4", MsgType::Text, Hex("0005 'abcd'"), "unexpected EOF"},
      {"text says 3 carries 4", MsgType::Text, Hex("0003 'abcd'"), "unexpected EOF"},
      {"text 1 byte", MsgType::Text, Hex("00"), "unexpected EOF"},
      {"text line feed", MsgType::Text, Hex("0002 'a' 0a"), ""},
      {"text bad utf8", MsgType::Text, Hex("0002 c3 28"), "proto: invalid UTF-8 text"},
      {"pointer move button 1", MsgType::Pointer, Hex("00 01 00000000 00000000 00 0000000000000000"),
       "proto: invalid pointer event"},
      {"pointer press button 6", MsgType::Pointer,
       Hex("01 06 00000000 00000000 00 0000000000000000"), "proto: invalid pointer event"},
      {"pointer release 5 mask 31", MsgType::Pointer,
       Hex("02 05 00000000 00000000 1f 0000000000000000"), ""},
      {"pointer mask 32", MsgType::Pointer, Hex("02 05 00000000 00000000 20 0000000000000000"),
       "proto: invalid pointer event"},
      {"pointer action 3", MsgType::Pointer, Hex("03 01 00000000 00000000 00 0000000000000000"),
       "proto: invalid pointer event"},
      {"pointer 18", MsgType::Pointer, Repeat(18, 0), "unexpected EOF"},
      {"wheel 19", MsgType::Wheel, Repeat(19, 0), "unexpected EOF"},
      {"lock state 1 2", MsgType::LockState, Hex("01 02"), "proto: invalid lock state"},
      {"lock state 1 byte", MsgType::LockState, Hex("01"), "proto: invalid lock state"},
      {"input status 1024", MsgType::InputStatus, Concat({Hex("00 0400"), Repeat(1024, 'x')}), ""},
      {"input status bad utf8", MsgType::InputStatus, Hex("00 0001 ff"),
       "proto: invalid input status"},
      {"input status control chars", MsgType::InputStatus, Hex("00 0002 09 0a"), ""},
      {"input status blocked 2", MsgType::InputStatus, Hex("02 0000"), "proto: invalid input status"},
      {"input status 2 bytes", MsgType::InputStatus, Hex("00 00"), "proto: invalid input status"},
      {"input status length", MsgType::InputStatus, Hex("00 0002 'a'"),
       "proto: invalid input status"},
      {"secure attention 1", MsgType::SecureAttention, Hex("00"),
       "proto: message 19 exceeds payload limit 0"},
      {"screens 16", MsgType::ScreenList, sixteen, ""},
      {"screens 19 bytes count 1", MsgType::ScreenList,
       Concat({Hex("00000001 01 00 01"), Repeat(12, 1)}), "proto: invalid screen list length"},
      {"screens 20 bytes count 2", MsgType::ScreenList, Concat({Hex("00000001 01 00 02"), screen}),
       "proto: invalid screen list length"},
      {"screens 20 bytes count 1", MsgType::ScreenList,
       Concat({Hex("00000001 01 00 01"), screen, Repeat(0, 0)}), ""},
      {"screens 21 bytes", MsgType::ScreenList, Concat({Hex("00000001 01 00 01"), screen, {0}}),
       "proto: invalid screen list length"},
      {"screens 6 bytes", MsgType::ScreenList, Hex("00000001 01 00"),
       "proto: invalid screen list length"},
      {"screens count 0", MsgType::ScreenList, Hex("00000001 01 00 00"),
       "proto: screen count out of range"},
      {"screens shown 0", MsgType::ScreenList, Concat({Hex("00000001 00 00 01"), screen}),
       "proto: shown screen out of range"},
      {"screens shown 2 of 1", MsgType::ScreenList, Concat({Hex("00000001 02 00 01"), screen}),
       "proto: shown screen out of range"},
      {"screens reason 3", MsgType::ScreenList, Concat({Hex("00000001 01 03 01"), screen}),
       "proto: invalid screen reason"},
      {"screens width 0", MsgType::ScreenList,
       Concat({Hex("00000001 01 00 01"), Hex("00000000 00000000 0000 0320 01")}),
       "proto: empty screen"},
      {"screens flag before validate", MsgType::ScreenList,
       Concat({Hex("00000001 00 00 01"), Hex("00000000 00000000 0000 0320 02")}),
       "proto: invalid screen flag"},
      {"select 0", MsgType::SelectScreen, Hex("00000001 00"), "proto: invalid screen selection"},
      {"select 4 bytes", MsgType::SelectScreen, Hex("00000001"), "proto: invalid screen selection"},
      {"recording 2", MsgType::Recording, Hex("02"), "proto: invalid recording state"},
      {"recording empty", MsgType::Recording, {}, "proto: invalid recording state"},
      {"control mode 5", MsgType::ControlState, Hex("05 0000"), "proto: invalid control state"},
      {"control tab", MsgType::ControlState, Hex("01 0001 09"), "proto: invalid control state"},
      {"control 2 bytes", MsgType::ControlState, Hex("01 00"), "proto: invalid control state"},
      {"control mode 4", MsgType::ControlState, Hex("04 0002 'ok'"), ""},
      {"remote action 4", MsgType::RemoteAction, Hex("04"), "proto: invalid remote action"},
      {"remote action empty", MsgType::RemoteAction, {}, "unexpected EOF"},
      {"lock offer 2", MsgType::LockOffer, Hex("02"), "proto: invalid lock offer"},
      {"lock on end 0 2", MsgType::LockOnEnd, Hex("00 02"), "proto: invalid lock choice"},
      {"lock on end 1 byte", MsgType::LockOnEnd, Hex("00"), "proto: invalid lock choice"},
      // Clipboard.
      {"clipboard state 2", MsgType::ClipboardState, Hex("02"), "proto: invalid clipboard state"},
      {"clipboard state empty", MsgType::ClipboardState, {}, "proto: invalid clipboard state"},
      {"piece 15", MsgType::ClipboardChunk, Repeat(15, 1), "proto: short clipboard piece"},
      {"piece empty text", MsgType::ClipboardChunk, Hex("0000000000000001 00000000 00000000"), ""},
      {"piece id 0", MsgType::ClipboardChunk, Hex("0000000000000000 00000001 00000000 'a'"),
       "proto: invalid clipboard piece"},
      {"piece total over 1 MiB", MsgType::ClipboardChunk,
       Hex("0000000000000001 00100001 00000000 'a'"), "proto: invalid clipboard piece"},
      {"piece total 5 no data", MsgType::ClipboardChunk,
       Hex("0000000000000001 00000005 00000000"), "proto: invalid clipboard piece"},
      {"piece past total", MsgType::ClipboardChunk, Hex("0000000000000001 00000005 00000004 'ab'"),
       "proto: invalid clipboard piece"},
      {"piece offset past total", MsgType::ClipboardChunk,
       Hex("0000000000000001 00000005 00000006 'a'"), "proto: invalid clipboard piece"},
      // Shell.
      {"shell start 1000", MsgType::ShellStart, Hex("03e8 03e8"), ""},
      {"shell start 1001", MsgType::ShellStart, Hex("03e9 0018"), "proto: invalid shell size"},
      {"shell start 0 rows", MsgType::ShellStart, Hex("0050 0000"), "proto: invalid shell size"},
      {"shell start 0 columns", MsgType::ShellStart, Hex("0000 0018"), "proto: invalid shell size"},
      {"shell start 3 bytes", MsgType::ShellStart, Hex("0050 00"), "proto: malformed shell message"},
      {"shell resize 0", MsgType::ShellResize, Hex("0000 0018"), "proto: invalid shell size"},
      {"shell resize 1001 rows", MsgType::ShellResize, Hex("0050 03e9"), "proto: invalid shell size"},
      {"shell resize 1000", MsgType::ShellResize, Hex("03e8 03e8"), ""},
      {"shell resize 3 bytes", MsgType::ShellResize, Hex("0050 00"), "proto: malformed shell message"},
      {"shell exit 4", MsgType::ShellExit, Hex("00000000"), "proto: malformed shell message"},
      {"shell exit 0 empty", MsgType::ShellExit, Hex("00000000 0000"), ""},
      {"shell exit nul", MsgType::ShellExit, Hex("00000000 0001 00"),
       "proto: malformed shell message"},
      {"shell exit trailing", MsgType::ShellExit, Hex("00000000 0000 00"),
       "proto: malformed shell message"},
      {"shell exit reason cut", MsgType::ShellExit, Hex("00000000 0005 'abc'"),
       "proto: malformed shell message"},
      {"shell ready shell bad", MsgType::ShellReady, Hex("0001 ff 0001 'u'"),
       "proto: invalid shell metadata"},
      {"shell ready shell bad user cut", MsgType::ShellReady, Hex("0001 ff 0009 'u'"),
       "proto: invalid shell metadata"},
      {"shell ready user bad", MsgType::ShellReady, Hex("0001 's' 0001 ff"),
       "proto: malformed shell message"},
      {"shell ready trailing", MsgType::ShellReady, Hex("0001 's' 0001 'u' 00"),
       "proto: malformed shell message"},
      {"shell ready shell cut", MsgType::ShellReady, Hex("0009 's'"),
       "proto: malformed shell message"},
      {"shell ready user missing", MsgType::ShellReady, Hex("0001 's'"),
       "proto: malformed shell message"},
      {"shell input 32768", MsgType::ShellInput, Repeat(32768, 'x'), ""},
      {"shell input empty", MsgType::ShellInput, {}, "proto: invalid shell data length"},
      {"shell output empty", MsgType::ShellOutput, {}, "proto: invalid shell data length"},
      // Sync.
      {"offer 46", MsgType::SyncOffer, Concat({Repeat(44, 0), Hex("0000")}),
       "proto: invalid sync offer"},
      {"offer reserved name", MsgType::SyncOffer, Concat({Repeat(44, 0), Hex("0003 'CON'")}), ""},
      {"offer name cut", MsgType::SyncOffer, Concat({Repeat(44, 0), Hex("0004 'CON'")}),
       "proto: invalid sync offer"},
      {"offer trailing", MsgType::SyncOffer, Concat({Repeat(44, 0), Hex("0002 'CON'")}),
       "proto: invalid sync offer"},
      {"offer bad utf8", MsgType::SyncOffer, Concat({Repeat(44, 0), Hex("0001 ff")}),
       "proto: invalid sync offer"},
      {"ack status 8", MsgType::SyncAck, Hex("00000001 0000000000000000 08"),
       "proto: invalid sync ack"},
      {"ack 12", MsgType::SyncAck, Repeat(12, 0), "proto: invalid sync ack"},
      {"chunk 12", MsgType::SyncChunk, Repeat(12, 0), "proto: invalid sync chunk"},
      {"chunk 13", MsgType::SyncChunk, Repeat(13, 0), ""},
      {"state reason 7", MsgType::SyncState, Hex("07 0000"), "proto: invalid sync state"},
      {"state bad utf8", MsgType::SyncState, Hex("01 0001 ff"), "proto: invalid sync state"},
      {"state length", MsgType::SyncState, Hex("01 0002 'a'"), "proto: invalid sync state"},
      {"state 2 bytes", MsgType::SyncState, Hex("01 00"), "proto: invalid sync state"},
      {"cancel 3", MsgType::SyncCancel, Repeat(3, 0), "proto: invalid sync cancel"},
      {"remove 2", MsgType::SyncRemove, Hex("0000"), "proto: invalid sync remove"},
      {"remove bad utf8", MsgType::SyncRemove, Hex("0001 ff"), "proto: invalid sync remove"},
      {"remove length", MsgType::SyncRemove, Hex("0002 'a'"), "proto: invalid sync remove"},
      {"free 7", MsgType::SyncFree, Repeat(7, 0), "proto: invalid sync free space"},
      {"priority 2", MsgType::SyncPriority, Hex("02"), "proto: invalid sync priority"},
      {"priority empty", MsgType::SyncPriority, {}, "proto: invalid sync priority"},
  };
}

// Runs every read case. ExpectReadCases compares each error text and treats an empty expectation
// as required success.
TEST(CodecTest, ReadRefusalsAndAcceptances) { ExpectReadCases(ReadCases()); }

// Checks identity with the shared end-of-input error via Is, not just matching text. Callers can
// then test for short payloads without comparing strings.
TEST(CodecTest, ShortPayloadsGiveTheSharedSentinel) {
  EXPECT_TRUE(Read(MsgType::Ping, {}).error().Is(base::ErrUnexpectedEOF()));
  EXPECT_TRUE(Read(MsgType::Hello, Hex("01")).error().Is(base::ErrUnexpectedEOF()));
}

// Payloads the read limits keep from the decoders, given to them directly.
TEST(CodecTest, DecodersRefuseWhatTheLimitsNormallyStop) {
  // One direct decoder call. An empty error means DecodePayload must succeed; otherwise its error
  // text must match exactly.
  struct Case {
    const char* name;
    MsgType type;
    std::vector<uint8_t> payload;
    std::string error;
  };
  // The prefix is 16 bytes of JSON. Padding with 'x' up to 16382 and closing the string and object
  // gives exactly 16384 bytes. This payload fits the read bound, yet the decoder still reports it
  // too large, as the case comment explains.
  std::vector<uint8_t> longConfig = Hex("'{\"EncoderName\":\"'");
  longConfig.resize(16384 - 2, 'x');
  longConfig.push_back('"');
  longConfig.push_back('}');
  // Inserting at index 20 lands inside the run of 'x', so the JSON stays well formed while the
  // length becomes 16385.
  std::vector<uint8_t> tooLongConfig = longConfig;
  tooLongConfig.insert(tooLongConfig.begin() + 20, 'x');
  // A 20-byte prefix padded the same way makes a 2048-byte telemetry object. It must decode, so
  // 2048 is the largest accepted size.
  std::vector<uint8_t> telemetry = Hex("'{\"EncoderRecovery\":\"'");
  telemetry.resize(2048 - 2, 'x');
  telemetry.push_back('"');
  telemetry.push_back('}');
  // Index 25 is inside the 'x' run, giving a well-formed 2049-byte object that must fail as
  // telemetry too large.
  std::vector<uint8_t> longTelemetry = telemetry;
  longTelemetry.insert(longTelemetry.begin() + 25, 'x');
  // The same Text and InputStatus sizes that the read path refuses by length are refused here by
  // content checks. Each zero-length message type refuses one stray byte with its own error.
  const Case cases[] = {
      // Within the read bound, but the record written again with all its
      // members passes it.
      {"config 16384", MsgType::VideoConfig, longConfig, "video config too large"},
      {"config 16385", MsgType::VideoConfig, tooLongConfig, "invalid video config"},
      {"telemetry 2048", MsgType::VideoTelemetry, telemetry, ""},
      {"telemetry 2049", MsgType::VideoTelemetry, longTelemetry, "telemetry too large"},
      {"text 4097", MsgType::Text, Concat({Hex("1001"), Repeat(4097, 'a')}),
       "proto: invalid UTF-8 text"},
      {"input status 1025", MsgType::InputStatus, Concat({Hex("00 0401"), Repeat(1025, 'a')}),
       "proto: invalid input status"},
      {"control state 1025", MsgType::ControlState, Concat({Hex("00 0401"), Repeat(1025, 'a')}),
       "proto: invalid control state"},
      {"input reset", MsgType::InputReset, Hex("00"), "unexpected EOF"},
      {"secure attention", MsgType::SecureAttention, Hex("00"),
       "proto: invalid secure-attention payload"},
      {"admin rights", MsgType::AdminRights, Hex("00"), "proto: invalid admin-rights payload"},
      {"shell close", MsgType::ShellClose, Hex("00"), "proto: malformed shell message"},
      {"shell input 32769", MsgType::ShellInput, Repeat(32769, 'x'),
       "proto: invalid shell data length"},
      {"sync open", MsgType::SyncOpen, Hex("00"), "proto: invalid sync open"},
      {"piece 32769 bytes", MsgType::ClipboardChunk,
       Concat({Hex("0000000000000001 00010001 00000000"), Repeat(32769, 'a')}),
       "proto: invalid clipboard piece"},
      {"screens 17", MsgType::ScreenList, Concat({Hex("00000001 01 00 11"), Repeat(17 * 13, 1)}),
       "proto: screen count out of range"},
  };
  // The trace labels any failure with the case name, because the loop shares one set of
  // assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // DecodePayload skips the per-type read limits, so sizes that Read would stop first reach the
    // decoder's own checks.
    auto r = DecodePayload(c.type, Bytes::From(c.payload));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Text();
    } else {
      // ASSERT rather than EXPECT, because reading error() from a successful result would be
      // meaningless for the next check.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // decodeSync given a non-sync type must refuse it rather than fall through to some other
  // decoder.
  EXPECT_EQ(decodeSync(MsgType::Hello, Bytes()).error().Text(), "proto: unknown sync message");
}

std::vector<WriteCase> WriteCases() {
  // A valid base Hello with one-byte host and user. Each case changes only the fields it needs, so
  // a failure points at those fields.
  Hello hello{.Kind = SessionKind::Screen, .SessionID = {}, .Role = ChannelRole::Video,
              .Codecs = {}, .Hostname = "h", .Username = "u", .KivID = "", .Description = ""};
  // Copies the base and applies the change to the copy, so cases never see each other's edits.
  auto with = [&](auto change) {
    Hello h = hello;
    change(h);
    return h;
  };
  // Default-constructed config; the "config" cases expect it to encode once their one change is
  // applied.
  VideoConfig config;
  auto withConfig = [&](auto change) {
    VideoConfig c = config;
    change(c);
    return c;
  };
  // Seventeen valid 10x10 screens, one more than a screen list may carry, so only the count rule
  // can fail.
  std::vector<Screen> seventeen(17, Screen{0, 0, 10, 10, false});
  // Ordering cases: a bad kind masks a bad kivID, and bad metadata masks 256 codecs, so the
  // encoder checks kind, then metadata, then codec count. The 65536-tab user fails on length
  // before its text is checked. Limits shown: 255 codecs pass and 256 fail, and hostname length
  // 65536 is one past the 2-byte prefix maximum. Shell sizes must be 1 to 1000, shell data 1 to
  // 32768 bytes, clipboard pieces at most 32768 bytes, and sync chunks 1 to 65536 bytes.
  return {
      {"hello kind 3", with([](Hello& h) {
         // Casting forces a kind value outside the enum, which the encoder must refuse before it
         // looks at the also-invalid KivID.
         h.Kind = static_cast<SessionKind>(3);
         h.KivID = "bad";
       }),
       "proto: invalid session kind"},
      {"hello metadata first", with([](Hello& h) {
         // Uppercase fails the kivID rule, while 256 codecs would fail the codec count. The
         // expected metadata error shows that metadata is checked first.
         h.KivID = "ABC-123";
         h.Codecs.resize(256, Codec::H264);
       }),
       "proto: invalid machine metadata"},
      {"hello description 100", with([](Hello& h) { h.Description = Accented(100); }), ""},
      {"hello description 101", with([](Hello& h) { h.Description = Accented(101); }),
       "proto: invalid machine metadata"},
      {"hello 255 codecs", with([](Hello& h) { h.Codecs.resize(255, Codec::HEVC); }), ""},
      {"hello 256 codecs", with([](Hello& h) { h.Codecs.resize(256, Codec::HEVC); }),
       "proto: too many codecs in Hello"},
      {"hello long host", with([](Hello& h) { h.Hostname = std::string(65536, 'a'); }),
       "proto: string too long in Hello"},
      {"hello long user tab", with([](Hello& h) { h.Username = std::string(65536, '\t'); }),
       "proto: string too long in Hello"},
      {"hello host tab", with([](Hello& h) { h.Hostname = "a\tb"; }), "proto: invalid text in Hello"},
      {"config stream 2", withConfig([](VideoConfig& c) { c.Stream = 2; }), "invalid video config"},
      {"config conversion 256", withConfig([](VideoConfig& c) { c.Conversion = std::string(256, 'c'); }),
       ""},
      {"config conversion 257", withConfig([](VideoConfig& c) { c.Conversion = std::string(257, 'c'); }),
       "invalid video config"},
      {"config conversion utf8", withConfig([](VideoConfig& c) { c.Conversion = "\xFF"; }),
       "invalid video config"},
      {"config reason 1025", withConfig([](VideoConfig& c) { c.HQReason = std::string(1025, 'r'); }),
       "invalid video config"},
      {"config exact reason 1025",
       withConfig([](VideoConfig& c) { c.ExactReason = std::string(1025, 'r'); }),
       "invalid video config"},
      {"config too large", withConfig([](VideoConfig& c) { c.EncoderName = std::string(17000, 'e'); }),
       "video config too large"},
      {"frame stream 2", VideoFrame{0, 0, 2, 0, 0, false, 0, {}}, "invalid stream"},
      {"ack stream 2", KeyframeReq{0, 2, 0, false}, "invalid stream"},
      {"mode bitrate 3", VideoMode{0, false, static_cast<BitrateLevel>(3), false},
       "invalid video mode"},
      {"stamp seq 0", CaptureStamp{0, 1}, "proto: invalid capture stamp"},
      {"stamp qpc 0", CaptureStamp{1, 0}, "proto: invalid capture stamp"},
      {"tile no data", ExactTile{0, 0, 1, 0, 0, 1, 1, 0, 0, {}}, "invalid exact tile"},
      {"tile kind 2", ExactTile{0, 0, 1, 0, 0, 1, 1, 2, 0, B("x")}, "invalid exact tile"},
      {"tile w 0", ExactTile{0, 0, 1, 0, 0, 0, 1, 0, 0, B("x")}, "invalid exact tile"},
      {"clear empty", ExactClear{0, 0, {}}, "invalid exact clear"},
      {"clear 8193", ExactClear{0, 0, Bytes::From(Repeat(8193, 1))}, "invalid exact clear"},
      {"part empty", VideoPart{0, 0, 0, 0, {}}, "invalid video part"},
      {"part past total", VideoPart{0, 0, 10, 20, Bytes::From(Repeat(11, 1))}, "invalid video part"},
      {"part total 32 MiB + 1", VideoPart{0, 0, 0, kMaxPayload + 1, B("x")}, "invalid video part"},
      {"key 6", Key{6, 0, true, false}, "proto: invalid virtual key"},
      {"key 255", Key{255, 0, true, false}, "proto: invalid virtual key"},
      {"text 4096", Text{std::string(4096, 't')}, ""},
      {"text 4097", Text{std::string(4097, 't')}, "proto: text payload too long"},
      {"text bad utf8", Text{"\xC3"}, "proto: text payload too long"},
      {"pointer move button", Pointer{PointerAction::Move, PointerButton::Left, 0, 0, 0, 0},
       "proto: invalid pointer event"},
      {"pointer mask 32", Pointer{PointerAction::Press, PointerButton::Left, 0, 0, 32, 0},
       "proto: invalid pointer event"},
      {"input status 1025", InputStatus{false, std::string(1025, 'i')}, "proto: invalid input status"},
      {"input status utf8", InputStatus{false, "\xFF"}, "proto: invalid input status"},
      {"screens 17", ScreenList{1, 1, 0, seventeen}, "proto: screen count out of range"},
      {"screens shown 0", ScreenList{1, 0, 0, {{0, 0, 1, 1, true}}}, "proto: shown screen out of range"},
      {"screens height 0", ScreenList{1, 1, 0, {{0, 0, 1, 0, true}}}, "proto: empty screen"},
      {"select 0", SelectScreen{1, 0}, "proto: screen index starts at 1"},
      {"control mode 5", ControlState{5, ""}, "proto: invalid control state"},
      {"control text tab", ControlState{0, "\t"}, "proto: invalid control state"},
      {"remote action 4", RemoteAction{4}, "proto: invalid remote action"},
      {"piece id 0", ClipboardChunk{0, 0, 0, {}}, "proto: invalid clipboard piece"},
      {"piece 32769", ClipboardChunk{1, 40000, 0, Bytes::From(Repeat(32769, 'a'))},
       "proto: invalid clipboard piece"},
      {"shell start 1001", ShellStart{1001, 1}, "proto: invalid shell size"},
      {"shell resize 0", ShellResize{1, 0}, "proto: invalid shell size"},
      {"shell ready 1025", ShellReady{std::string(1025, 's'), "u"}, "proto: invalid shell metadata"},
      {"shell ready nul user", ShellReady{"s", std::string("u\0", 2)}, "proto: invalid shell metadata"},
      {"shell input empty", ShellInput{}, "proto: invalid shell data length"},
      {"shell output 32769", ShellOutput{Bytes::From(Repeat(32769, 'o'))},
       "proto: invalid shell data length"},
      {"shell exit nul", ShellExit{0, std::string("\0", 1)}, "proto: invalid shell metadata"},
      {"sync state reason 7", SyncState{7, ""}, "proto: invalid sync state"},
      {"sync state 513", SyncState{1, std::string(513, 's')}, "proto: invalid sync state"},
      {"sync state utf8", SyncState{1, "\xFF"}, "proto: invalid sync state"},
      {"offer empty name", SyncOffer{1, 0, {}, ""}, "proto: invalid sync name"},
      {"offer 1025 name", SyncOffer{1, 0, {}, std::string(1025, 'n')}, "proto: invalid sync name"},
      {"offer reserved name", SyncOffer{1, 0, {}, "CON"}, ""},
      {"remove bad utf8", SyncRemove{"\xFF"}, "proto: invalid sync name"},
      {"chunk empty", SyncChunk{1, 0, {}}, "proto: invalid sync chunk"},
      {"chunk 65537", SyncChunk{1, 0, Bytes::From(Repeat(65537, 'c'))}, "proto: invalid sync chunk"},
      {"ack status 8", SyncAck{1, 0, 8}, "proto: invalid sync status"},
  };
}

// Runs every write case through ExpectWriteCases with the same empty-means-success rule as reads.
TEST(CodecTest, WriteChecks) { ExpectWriteCases(WriteCases()); }

// Pins exact byte layouts of a few messages so that field order and widths cannot drift unnoticed.
TEST(CodecTest, ExampleLayouts) {
  const Hello hello{.Kind = SessionKind::Screen, .SessionID = {}, .Role = ChannelRole::Video,
                    .Codecs = {Codec::HEVC}, .Hostname = "mac", .Username = "ann",
                    .KivID = "", .Description = ""};
  // Encoding needs no message-type argument; it is chosen from the value's type.
  auto payload = EncodePayload(hello);
  ASSERT_TRUE(payload.ok());
  // Quoted text inside Hex becomes its bytes. Totals: 3 leading bytes, 2+3 host, 2+3 user, 16 zero
  // bytes, 2 and 2 for empty kivID and description, 1 kind byte, giving 34.
  EXPECT_EQ(*payload, Hex("01 01 02 0003 'mac' 0003 'ann' 00000000000000000000000000000000 "
                          "0000 0000 00"));
  EXPECT_EQ(payload->size(), 34u);
  // An empty string still writes its two-byte zero length, giving three bytes for Status and
  // SyncState and six for ShellExit.
  EXPECT_EQ(*EncodePayload(Status{3, ""}), Hex("03 0000"));
  EXPECT_EQ(*EncodePayload(ShellExit{0, ""}), Hex("00000000 0000"));
  EXPECT_EQ(*EncodePayload(SyncState{0, ""}), Hex("00 0000"));

  // After the 8-byte field come the HQ, bitrate and exact bytes, matching the offsets probed by
  // the "mode hq 2", "mode bitrate 3" and "mode exact 2" read cases. Bitrate byte 2 reads as Low.
  const VideoMode low = Read(MsgType::VideoMode, Hex("0000000000000009 01 02 01"))->As<VideoMode>()[0];
  EXPECT_EQ(low.Bitrate, BitrateLevel::Low);
  EXPECT_TRUE(low.HQ && low.Exact);
  // A 25-byte payload whose byte at offset 8 is 5. The test shows that this value reads as
  // visible.
  const auto pos = Read(MsgType::CursorPos, Concat({Repeat(8, 0), {5}, Repeat(16, 0)}));
  ASSERT_TRUE(pos.ok());
  EXPECT_TRUE(pos->As<CursorPos>()->Visible);
}

// Round-trips a config through its JSON text. It also checks that member names are matched without
// regard to case when reading.
TEST(CodecTest, VideoConfigJSONForm) {
  VideoConfig config;
  config.Exact = true;
  config.ExactReason = "x&y";
  auto text = encodeVideoConfig(config);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(text->ends_with(R"("Conversion":"","Exact":true,"ExactReason":"x\u0026y"})")) << *text;
  // Decoding the encoded text must give back an equal config, so encoder and decoder agree on
  // every member.
  auto back = VideoConfig::Decode(Bytes::Copy(*text));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, config);
  // Member names match without regard to case.
  auto lower = Read(MsgType::VideoConfig, Hex("'{\"generation\":7,\"pipeline\":{\"os\":\"m\"}}'"));
  ASSERT_TRUE(lower.ok()) << lower.error().Text();
  EXPECT_EQ(lower->As<VideoConfig>()->Generation, 7u);
  EXPECT_EQ(lower->As<VideoConfig>()->Pipeline.OS, "m");
}

TEST(CodecTest, TelemetryWritesTheFirstTwentyMembersWhenTheRestAreEmpty) {
  // A default telemetry value writes exactly the twenty listed members, in that order. Later
  // members are left out while empty.
  auto payload = EncodePayload(VideoTelemetry{});
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(std::string(payload->begin(), payload->end()),
            R"({"AuxEncoded":0,"AuxCapDrops":0,"VRAM":0,"VRAMKnown":false,"ProcessCPU":0,)"
            R"("CPUValid":false,"WorkingSet":0,"Generation":0,"SourceChanges":0,"MainFrames":0,)"
            R"("AuxFrames":0,"MainBytes":0,"AuxBytes":0,"MainKeyframes":0,"AuxKeyframes":0,)"
            R"("AuxLastBytes":0,"AuxMaxBytes":0,"AuxCapBytes":0,"ElapsedUS":0,"Still":false})");
  // Setting three later members makes them appear after "Still" in the order EncoderRecovery,
  // TestPattern, AuxParted. ProcessCPU 0.1 must be written as 0.1.
  VideoTelemetry full;
  full.AuxParted = 1;
  full.TestPattern = true;
  full.EncoderRecovery = "reset";
  full.ProcessCPU = 0.1;
  payload = EncodePayload(full);
  ASSERT_TRUE(payload.ok());
  const std::string json(payload->begin(), payload->end());
  EXPECT_NE(json.find(R"("ProcessCPU":0.1,)"), std::string::npos);
  EXPECT_TRUE(json.ends_with(R"("Still":false,"EncoderRecovery":"reset","TestPattern":true,"AuxParted":1})"))
      << json;
  // Round trip: reading back the encoded later members must reproduce the value exactly, including
  // the double.
  auto back = VideoTelemetry::Decode(Bytes::From(*payload));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, full);
  // NaN has no JSON number form, so encoding must return an error rather than write invalid text.
  full.ProcessCPU = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(EncodePayload(full).error());
}

// ViewerLabel joins user and host with " · " and drops whichever is empty. Shell kind adds " ·
// PowerShell" after the host even when both are empty, which leaves a leading space. With user
// "ann", no host and Still kind, the result is just "ann".
TEST(HelloTest, ViewerLabelAndMetadata) {
  auto label = [](std::string user, std::string host, SessionKind kind) {
    Hello h;
    h.Username = std::move(user);
    h.Hostname = std::move(host);
    h.Kind = kind;
    return ViewerLabel(h);
  };
  EXPECT_EQ(label("ann", "mac", SessionKind::Screen), "ann \u00B7 mac");
  EXPECT_EQ(label("", "mac", SessionKind::Shell), "mac \u00B7 PowerShell");
  EXPECT_EQ(label("ann", "", SessionKind::Still), "ann");
  EXPECT_EQ(label("", "", SessionKind::Screen), "");
  EXPECT_EQ(label("", "", SessionKind::Shell), " \u00B7 PowerShell");
  // Empty kivID and description are allowed. The kivID cases accept only lowercase letters a–f and
  // digits in a 3-hyphen-3 form, so 'g' fails. The description must be valid UTF-8 without DEL,
  // and 100 two-byte characters still pass.
  EXPECT_TRUE(validMachineMetadata("", ""));
  EXPECT_TRUE(validMachineMetadata("09a-f00", Accented(100)));
  EXPECT_FALSE(validMachineMetadata("09a-f0g", ""));
  EXPECT_FALSE(validMachineMetadata("", "bad \xFF"));
  EXPECT_FALSE(validMachineMetadata("", "del \x7F"));
}

}  // namespace
}  // namespace kiv::proto
