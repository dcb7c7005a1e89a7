/*
 * Tests post-it states, post-it edits, AI presentations and presentation results with tables of
 * cases. Each case changes one base record and compares the text of its Validate or Check error
 * with the expected text, where an empty string means the record is accepted. Each accepted record
 * must also survive EncodePayload followed by its type's Decode unchanged. After each table, a few
 * direct Decode calls and free-function checks cover malformed payloads and the text and name
 * helpers.
 */
#include "proto/postit.h"

#include <functional>

#include <gtest/gtest.h>

#include "proto/message.h"
#include "proto/presentation.h"
#include "proto/test_bytes.h"

namespace kiv::proto {
namespace {

using testing::B;

// Repeats one two-byte UTF-8 sequence n times, so the string has n runes and 2n bytes. The 4000
// and 4001 cases therefore put the text limit between those two counts of these runes.
std::string Runes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\xC3\xA9";
  return s;
}

// Encodes the record, decodes the produced bytes with T::Decode and compares the result with
// operator==. The ASSERTs end only this helper, so a failed encode never reaches the decode, and a
// failed decode is never dereferenced.
template <class T>
void ExpectRoundTrip(const T& record) {
  auto payload = EncodePayload(record);
  ASSERT_TRUE(payload.ok()) << payload.error().Text();
  auto back = T::Decode(Bytes::From(*payload));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, record);
}

TEST(PostitTest, StateRules) {
  // Each case starts from text "note" at version 1 and applies one change. A case then breaks at
  // most the rule its name gives, and the base itself must pass the first table.
  auto state = [](std::function<void(PostitState&)> change) {
    PostitState s;
    s.Text = "note";
    s.Version = 1;
    change(s);
    return s;
  };
  // Every rejected state is expected to produce exactly this text, whichever rule it breaks.
  const std::string invalid = "proto: invalid post-it";
  struct Case {
    const char* name;
    PostitState state;
    std::string error;
  };
  // Per the cases: empty text is allowed only together with version 0, and version 0 also forbids
  // an edit record. Stale needs a nonzero Reply. An edit needs a nonzero time and a one-line
  // author of at most 256 bytes. The text allows tab, LF and a C1 control, but not CR.
  const Case cases[] = {
      {"empty note", state([](PostitState& s) { s.Text.clear(); s.Version = 0; }), ""},
      {"version 0 with text", state([](PostitState& s) { s.Version = 0; }), invalid},
      {"version 0 with edit", state([](PostitState& s) {
         s.Text.clear();
         s.Version = 0;
         s.Edited = PostitEdited{1, "ann", false};
       }), invalid},
      {"stale without reply", state([](PostitState& s) { s.Stale = true; }), invalid},
      {"stale reply 9", state([](PostitState& s) { s.Stale = true; s.Reply = 9; s.Error = "changed"; }),
       ""},
      {"edited at 0", state([](PostitState& s) { s.Edited = PostitEdited{0, "ann", false}; }), invalid},
      {"edited who lf", state([](PostitState& s) { s.Edited = PostitEdited{5, "a\nb", true}; }), invalid},
      {"edited who 257", state([](PostitState& s) {
         s.Edited = PostitEdited{5, std::string(257, 'w'), true};
       }), invalid},
      {"edited who 256", state([](PostitState& s) {
         s.Edited = PostitEdited{5, std::string(256, 'w'), true};
       }), ""},
      {"4000 characters", state([](PostitState& s) { s.Text = Runes(4000); }), ""},
      {"4001 characters", state([](PostitState& s) { s.Text = Runes(4001); }), invalid},
      {"tab", state([](PostitState& s) { s.Text = "a\tb\nc"; }), ""},
      {"carriage return", state([](PostitState& s) { s.Text = "a\rb"; }), invalid},
      {"c1 control", state([](PostitState& s) { s.Text = "\xC2\x85"; }), ""},
      {"error 257", state([](PostitState& s) { s.Error = std::string(257, 'e'); }), invalid},
  };
  // SCOPED_TRACE adds the case name to any failure inside the iteration, including failures in
  // ExpectRoundTrip. Only cases expected to pass are round-tripped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.state.Validate().Text(), c.error);
    if (c.error.empty()) ExpectRoundTrip(c.state);
  }
  // Trailing content after the object and a text member of the wrong JSON type both fail decoding
  // with the state's own message.
  EXPECT_EQ(PostitState::Decode(B("{\"text\":\"a\"} 1")).error().Text(), invalid);
  EXPECT_EQ(PostitState::Decode(B("{\"text\":1,\"version\":1}")).error().Text(), invalid);
  // The expected value shows decoding matching member names regardless of case and passing over
  // the unknown member "extra".
  EXPECT_EQ(PostitState::Decode(B("{\"TEXT\":\"a\",\"Version\":2,\"extra\":0}"))->Text, "a");
}

TEST(PostitTest, EditRules) {
  const std::string invalid = "proto: invalid post-it edit";
  struct Case {
    const char* name;
    PostitEdit edit;
    std::string error;
  };
  // Per the cases: "set" may carry a base and empty text but not shown; "append" needs text that
  // is not only blanks and no base; "show" needs shown and no text. An id of 0 or an unlisted op
  // is rejected.
  const Case cases[] = {
      {"set empty", PostitEdit{1, "set", 0, "", false}, ""},
      {"set with base", PostitEdit{1, "set", 42, "new", false}, ""},
      {"set shown", PostitEdit{1, "set", 0, "x", true}, invalid},
      {"append", PostitEdit{1, "append", 0, "line", false}, ""},
      {"append blanks", PostitEdit{1, "append", 0, " \t\xC2\xA0", false}, invalid},
      {"append base", PostitEdit{1, "append", 3, "line", false}, invalid},
      {"show", PostitEdit{1, "show", 0, "", true}, ""},
      {"show text", PostitEdit{1, "show", 0, "x", true}, invalid},
      {"id 0", PostitEdit{0, "set", 0, "", false}, invalid},
      {"unknown op", PostitEdit{1, "clear", 0, "", false}, invalid},
      {"set cr", PostitEdit{1, "set", 0, "a\rb", false}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.edit.Check().Text(), c.error);
    if (c.error.empty()) ExpectRoundTrip(c.edit);
  }
  // Unparsable edit input is reported with the post-it state message, not the edit message.
  EXPECT_EQ(PostitEdit::Decode(B("not json")).error().Text(), "proto: invalid post-it");
  EXPECT_TRUE(ValidPostitText(""));
  EXPECT_FALSE(ValidPostitText("\x7F"));
  EXPECT_FALSE(validPostitName(""));
  // The std::string length constructor keeps the embedded NUL, which a plain literal would cut
  // off.
  EXPECT_FALSE(validPostitName(std::string("a\0", 2)));
}

TEST(PresentationTest, Rules) {
  // Builds a presentation with ID 1, the given generation and `data` bytes of 0x11. A data size of
  // 0 leaves Data empty, and the optional change runs last.
  auto op = [](std::string name, uint32_t generation, size_t data,
               std::function<void(AIPresentation&)> change = {}) {
    AIPresentation p;
    p.Operation = std::move(name);
    p.ID = 1;
    p.Generation = generation;
    if (data > 0) p.Data = Bytes::From(std::vector<uint8_t>(data, 0x11));
    if (change) change(p);
    return p;
  };
  // The smallest audio settings that ValidPlay accepts: a listed codec name, a rate of at least
  // 8000 and 1 to 8 channels.
  auto audio = [](AIPresentation& p) {
    p.Audio = "aac";
    p.Rate = 8000;
    p.Channels = 2;
  };
  // Full video settings whose visible size equals the coded size, so each video case breaks only
  // the field it overrides.
  auto video = [](AIPresentation& p) {
    p.Codec = 3;
    p.Width = 1920;
    p.Height = 1080;
    p.VisibleWidth = 1920;
    p.VisibleHeight = 1080;
  };
  const std::string invalid = "proto: invalid AI presentation";
  struct Case {
    const char* name;
    AIPresentation p;
    std::string error;
  };
  // The limits here match presentation.cc. More needs exactly 16384 data bytes, so 16383 fails. A
  // rate of 7999, a width of 8193 and an AtMicros one above kMaxAtMicros each fail by one. Exact
  // passes only together with Live, and Live only with video.
  const Case cases[] = {
      {"show more full", op("show", 0, 16384, [](AIPresentation& p) { p.More = true; }), ""},
      {"show more short", op("show", 0, 16383, [](AIPresentation& p) { p.More = true; }), invalid},
      {"show no data", op("show", 0, 0), invalid},
      {"show generation 9", op("show", 9, 10, [](AIPresentation& p) { p.Screen = 2; p.Name = "Deck"; }),
       ""},
      {"slide generation 0", op("slide", 0, 10), invalid},
      {"view generation 1", op("view", 1, 0), invalid},
      {"view hidden", op("view", 0, 0, [](AIPresentation& p) { p.Hidden = true; p.Fullscreen = true; }),
       ""},
      {"play audio", op("play", 1, 0, audio), ""},
      {"play rate 7999", op("play", 1, 0, [&](AIPresentation& p) { audio(p); p.Rate = 7999; }), invalid},
      {"play channels 9", op("play", 1, 0, [&](AIPresentation& p) { audio(p); p.Channels = 9; }),
       invalid},
      {"play nothing", op("play", 1, 0), invalid},
      {"play video", op("play", 1, 0, [&](AIPresentation& p) { video(p); p.Rotation = 270; p.Live = true; p.Exact = true; }),
       ""},
      {"play rotation 45", op("play", 1, 0, [&](AIPresentation& p) { video(p); p.Rotation = 45; }),
       invalid},
      {"play width 8193", op("play", 1, 0, [&](AIPresentation& p) { video(p); p.Width = 8193; }),
       invalid},
      {"play visible wider", op("play", 1, 0, [&](AIPresentation& p) { video(p); p.VisibleWidth = 1921; }),
       invalid},
      {"play live alone", op("play", 1, 0, [&](AIPresentation& p) { audio(p); p.Live = true; }),
       invalid},
      {"play exact not live", op("play", 1, 0, [&](AIPresentation& p) { video(p); p.Exact = true; }),
       invalid},
      {"play data", op("play", 1, 5, audio), invalid},
      {"track", op("track", 2, 0, [&](AIPresentation& p) { audio(p); p.Name = "Song"; p.Volume = 50; }),
       ""},
      {"track without audio", op("track", 2, 0), invalid},
      {"packet", op("packet", 3, 100, [](AIPresentation& p) { p.Keyframe = true; p.AtMicros = 9223372036854775; }),
       ""},
      {"packet late", op("packet", 3, 100, [](AIPresentation& p) { p.AtMicros = 9223372036854776; }),
       invalid},
      {"keyframe on audio", op("audio", 3, 100, [](AIPresentation& p) { p.Keyframe = true; }), invalid},
      {"turn fade", op("turn", 2, 0, [](AIPresentation& p) { p.Fade = true; }), ""},
      {"seek fade", op("seek", 2, 0, [](AIPresentation& p) { p.Fade = true; }), invalid},
      {"stop screen 1", op("stop", 0, 0, [](AIPresentation& p) { p.Screen = 1; }), invalid},
      {"music fullscreen", op("music", 0, 0, [](AIPresentation& p) { p.Fullscreen = true; }), invalid},
      {"music screen", op("music", 0, 0, [](AIPresentation& p) { p.Screen = 16; p.Name = "Jazz"; }), ""},
      {"sound 101", op("sound", 0, 0, [](AIPresentation& p) { p.Volume = 101; }), invalid},
      {"sound muted", op("sound", 0, 0, [](AIPresentation& p) { p.Muted = true; }), ""},
      {"pause muted", op("pause", 0, 0, [](AIPresentation& p) { p.Muted = true; }), invalid},
      {"name 160", op("view", 0, 0, [](AIPresentation& p) { p.Name = std::string(160, 'n'); }), ""},
      {"name 161", op("view", 0, 0, [](AIPresentation& p) { p.Name = std::string(161, 'n'); }), invalid},
      {"name lf", op("view", 0, 0, [](AIPresentation& p) { p.Name = "a\nb"; }), invalid},
      {"name u2028", op("view", 0, 0, [](AIPresentation& p) { p.Name = "a\xE2\x80\xA8"; }), invalid},
      {"id 0", op("stop", 0, 0, [](AIPresentation& p) { p.ID = 0; }), invalid},
      {"unknown", op("rewind", 1, 0), invalid},
  };
  // Same loop as the other tables: the error text must match exactly, and accepted cases must
  // round-trip.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.Check().Text(), c.error);
    if (c.error.empty()) ExpectRoundTrip(c.p);
  }
  const std::string payload = "proto: invalid AI presentation payload";
  // A one-byte payload cannot hold the two-byte header length. A declared length larger than the
  // bytes that follow fails Take. A header that parses as an array is not an object.
  EXPECT_EQ(AIPresentation::Decode(Bytes::From(testing::Hex("00"))).error().Text(), payload);
  EXPECT_EQ(AIPresentation::Decode(Bytes::From(testing::Hex("0005 '{}'"))).error().Text(), payload);
  EXPECT_EQ(AIPresentation::Decode(Bytes::From(testing::Hex("0002 '[]'"))).error().Text(), payload);

  const std::string result = "proto: invalid AI presentation result";
  // Exact is allowed only with status "ready", ID 0 is refused, "paused" is not a listed status,
  // and the error limit is 512 bytes, so 513 fails.
  EXPECT_EQ(AIPresentationResult({1, "shown", "", true}).Check().Text(), result);
  EXPECT_EQ(AIPresentationResult({0, "end", "", false}).Check().Text(), result);
  EXPECT_EQ(AIPresentationResult({1, "paused", "", false}).Check().Text(), result);
  EXPECT_EQ(AIPresentationResult({1, "error", std::string(513, 'e'), false}).Check().Text(), result);
  ExpectRoundTrip(AIPresentationResult{7, "error", "Cannot decode.", false});
  // Text after the JSON object makes the whole-payload parse fail, and the result decoder reports
  // the presentation payload message.
  EXPECT_EQ(AIPresentationResult::Decode(B("{\"ID\":1,\"Status\":\"end\"}x")).error().Text(), payload);
}

}  // namespace
}  // namespace kiv::proto
