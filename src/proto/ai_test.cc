/*
 * Unit tests for the AI-viewer messages. Small helpers build a minimal value and apply an optional
 * change callback, and named case tables check values on both sides of each limit. Each case
 * compares the error text from Check, EncodePayload or Decode, where an empty text means success.
 * Passing cases are also sent through EncodePayload and Decode and must come back equal under the
 * defaulted operator==, so every member has to survive the wire format.
 */
#include "proto/ai.h"

#include <functional>

#include <gtest/gtest.h>

#include "proto/message.h"
#include "proto/test_bytes.h"

namespace kiv::proto {
namespace {

using testing::B;
using testing::Hex;

// Sets only the operation. A default-constructed std::function is empty and is skipped, so
// Request("clear") leaves every other member zero or empty.
AIRequest Request(std::string op, std::function<void(AIRequest&)> change = {}) {
  AIRequest r;
  r.Operation = std::move(op);
  if (change) change(r);
  return r;
}

// Sets a frame together with a nonzero generation, which the picture-bound operations need; the
// "shot frame without generation" case shows that a frame alone is refused.
void WithFrame(AIRequest& r) {
  r.Frame = 7;
  r.Generation = 2;
}

// Each case states the exact error text, so any change to a message string has to be made here as
// well.
TEST(AIRequestTest, Check) {
  struct Case {
    const char* name;
    AIRequest request;
    std::string error;
  };
  // Most operation rules report this shared text; click buttons and scroll steps and directions
  // have texts of their own.
  const std::string invalid = "proto: invalid AI operation";
  // Limits traced: shot takes screens up to 16; key takes one to five codes and refuses a sixth,
  // and the case names treat 16 as a modifier that may not follow 65; scroll steps run from 1 to
  // 273; type text is 1 to 4096 bytes with no NUL; a member that belongs to another operation
  // makes the request invalid.
  const Case cases[] = {
      {"shot", Request("shot"), ""},
      {"shot frame without generation", Request("shot", [](AIRequest& r) { r.Frame = 5; }), invalid},
      {"shot of screen 16", Request("shot", [](AIRequest& r) { r.Screen = 16; }), ""},
      {"shot of screen 17", Request("shot", [](AIRequest& r) { r.Screen = 17; }), invalid},
      {"click screen 1", Request("click", [](AIRequest& r) { WithFrame(r); r.Screen = 1; }), invalid},
      {"click without frame", Request("click", [](AIRequest& r) { r.X = 3; r.Shot = true; }), invalid},
      {"click without position", Request("click", WithFrame), ""},
      {"click middle", Request("click", [](AIRequest& r) { WithFrame(r); r.Button = "middle"; }), ""},
      {"click button", Request("click", [](AIRequest& r) { WithFrame(r); r.Button = "back"; }),
       "click button must be left, middle or right"},
      {"key combo", Request("key", [](AIRequest& r) { WithFrame(r); r.Keys = {16, 17, 65}; }), ""},
      {"key modifier last", Request("key", [](AIRequest& r) { WithFrame(r); r.Keys = {65, 16}; }),
       invalid},
      {"key lone modifier", Request("key", [](AIRequest& r) { WithFrame(r); r.Keys = {16}; }), ""},
      {"key six", Request("key", [](AIRequest& r) { WithFrame(r); r.Keys = {16, 17, 18, 91, 16, 65}; }),
       invalid},
      {"key five", Request("key", [](AIRequest& r) { WithFrame(r); r.Keys = {16, 17, 18, 91, 65}; }),
       ""},
      {"key 6", Request("key", [](AIRequest& r) { WithFrame(r); r.Keys = {6}; }), invalid},
      {"key 255", Request("key", [](AIRequest& r) { WithFrame(r); r.Keys = {255}; }), invalid},
      {"key without keys", Request("key", WithFrame), invalid},
      {"keys on a click", Request("click", [](AIRequest& r) { WithFrame(r); r.Keys = {65}; }), invalid},
      {"key position", Request("key", [](AIRequest& r) { WithFrame(r); r.Keys = {65}; r.X = 1; }),
       invalid},
      {"scroll 273", Request("scroll", [](AIRequest& r) { WithFrame(r); r.Direction = "up"; r.Steps = 273; }),
       ""},
      {"scroll 274", Request("scroll", [](AIRequest& r) { WithFrame(r); r.Direction = "up"; r.Steps = 274; }),
       "scroll steps must be between 1 and 273"},
      {"scroll no steps", Request("scroll", [](AIRequest& r) { WithFrame(r); r.Direction = "up"; }),
       "scroll steps must be between 1 and 273"},
      {"scroll forward", Request("scroll", [](AIRequest& r) { WithFrame(r); r.Direction = "forward"; r.Steps = 1; }),
       "scroll direction must be up, down, left or right"},
      {"steps on a click", Request("click", [](AIRequest& r) { WithFrame(r); r.Steps = 1; }), invalid},
      {"type", Request("type", [](AIRequest& r) { WithFrame(r); r.Text = "hello"; r.Wait = true; }), ""},
      {"type empty", Request("type", WithFrame), invalid},
      {"type nul", Request("type", [](AIRequest& r) { WithFrame(r); r.Text = std::string("a\0", 2); }),
       invalid},
      {"type 4097", Request("type", [](AIRequest& r) { WithFrame(r); r.Text = std::string(4097, 't'); }),
       invalid},
      {"ask", Request("ask", [](AIRequest& r) { WithFrame(r); r.Text = "Which one?"; r.X = 4; r.Shot = true; }),
       ""},
      {"ask tab", Request("ask", [](AIRequest& r) { WithFrame(r); r.Text = "a\tb"; }), invalid},
      {"ask wait", Request("ask", [](AIRequest& r) { WithFrame(r); r.Text = "q"; r.Wait = true; }),
       invalid},
      {"point", Request("point", [](AIRequest& r) { WithFrame(r); r.X = 1; }), ""},
      {"point without frame", Request("point", [](AIRequest& r) { r.X = 1; }), invalid},
      {"point shot", Request("point", [](AIRequest& r) { WithFrame(r); r.Shot = true; }), invalid},
      {"text on point", Request("point", [](AIRequest& r) { WithFrame(r); r.Text = "x"; }), invalid},
      {"clear", Request("clear"), ""},
      {"clear position", Request("clear", [](AIRequest& r) { r.Y = 1; }), invalid},
      {"wait outside workflow", Request("wait"), invalid},
      {"unknown", Request("drag", WithFrame), invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.request.Check().Text(), c.error) << c.name;
  }
}

// Payloads that are not a single JSON object with fitting member types get "invalid AI request"; a
// parsed request that breaks an operation rule gets Check's text instead.
TEST(AIRequestTest, DecodeRefusals) {
  // Bytes after the closing brace are refused even though a complete object came first.
  EXPECT_EQ(AIRequest::Decode(B("{\"Operation\":\"shot\"} x")).error().Text(),
            "proto: invalid AI request");
  EXPECT_EQ(AIRequest::Decode(B("[1]")).error().Text(), "proto: invalid AI request");
  // 70000 does not fit the uint16_t X, so decoding refuses it.
  EXPECT_EQ(AIRequest::Decode(B("{\"Operation\":\"shot\",\"X\":70000}")).error().Text(),
            "proto: invalid AI request");
  // A lone 0xFF byte is not valid UTF-8 inside a JSON string.
  EXPECT_EQ(AIRequest::Decode(B("{\"Operation\":\"\xFF\"}")).error().Text(),
            "proto: invalid AI request");
  EXPECT_EQ(AIRequest::Decode(B("{\"Operation\":\"drag\"}")).error().Text(),
            "proto: invalid AI operation");
  // Lower-case member names are accepted alongside the capitalised ones, and an unknown member is
  // ignored.
  auto r = AIRequest::Decode(B("{\"operation\":\"key\",\"frame\":1,\"generation\":1,"
                               "\"keys\":[17,65],\"Unknown\":true}"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Keys, (std::vector<uint16_t>{17, 65}));
}

// Builds a result that passes every picture rule. Its width of 1280 sits one below the refused
// 1281, and its native size is at least the shown size. Each case changes one member to break a
// single rule.
AIResult Picture(std::function<void(AIResult&)> change = {}) {
  AIResult r;
  r.Status = "ok";
  r.Frame = 3;
  r.Generation = 1;
  r.Width = 1280;
  r.Height = 2048;
  r.NativeWidth = 2560;
  r.NativeHeight = 4096;
  r.Screen = 1;
  r.PNG = B("png");
  if (change) change(r);
  return r;
}

// An unchanged result must have no PNG, and a changed "ok" picture must have one. Screen 17, an
// error of 257 bytes and a PNG one byte over 8 MiB report "exceeds limits"; other picture faults
// report "invalid AI picture".
TEST(AIResultTest, Check) {
  struct Case {
    const char* name;
    AIResult result;
    std::string error;
  };
  // A result with no picture: a non-ok status and every size, frame and PNG left empty, which
  // Check accepts.
  AIResult none;
  none.Status = "timeout";
  const Case cases[] = {
      {"picture", Picture(), ""},
      {"no picture", none, ""},
      {"status", Picture([](AIResult& r) { r.Status = "fine"; }), "proto: invalid AI result status"},
      {"unchanged with png", Picture([](AIResult& r) { r.Unchanged = true; }),
       "proto: invalid AI picture"},
      {"unchanged without png", Picture([](AIResult& r) { r.Unchanged = true; r.PNG = {}; }), ""},
      {"changed without png", Picture([](AIResult& r) { r.PNG = {}; }), "proto: invalid AI picture"},
      {"width 1281", Picture([](AIResult& r) { r.Width = 1281; }), "proto: invalid AI picture"},
      {"height 0", Picture([](AIResult& r) { r.Height = 0; }), "proto: invalid AI picture"},
      {"native smaller", Picture([](AIResult& r) { r.NativeWidth = 1279; }),
       "proto: invalid AI picture"},
      {"generation 0", Picture([](AIResult& r) { r.Generation = 0; }), "proto: invalid AI picture"},
      {"screen 0", Picture([](AIResult& r) { r.Screen = 0; }), "proto: invalid AI picture"},
      {"screen 17", Picture([](AIResult& r) { r.Screen = 17; }), "proto: AI result exceeds limits"},
      {"error 257", Picture([](AIResult& r) { r.Error = std::string(257, 'e'); }),
       "proto: AI result exceeds limits"},
      {"png too large", Picture([](AIResult& r) { r.PNG = Bytes::From(std::vector<uint8_t>(8388609)); }),
       "proto: AI result exceeds limits"},
      {"no frame but size", [] { AIResult r; r.Status = "ok"; r.Width = 1; return r; }(),
       "proto: AI picture is missing its frame ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result.Check().Text(), c.error) << c.name;
}

// The payload starts with a two-byte length, then that many bytes of JSON header; every byte after
// the header is the PNG.
TEST(AIResultTest, Layout) {
  // One byte is too short to hold the length, so the metadata counts as missing.
  EXPECT_EQ(DecodePayload(MsgType::AIResult, Bytes::From(Hex("00"))).error().Text(),
            "proto: missing AI result metadata");
  // The declared length, 0x0401 = 1025, is fully present, so the refusal comes from the header
  // bytes themselves.
  std::vector<uint8_t> big = Hex("0401");
  big.resize(2 + 1025, ' ');
  EXPECT_EQ(DecodePayload(MsgType::AIResult, Bytes::From(big)).error().Text(),
            "proto: invalid AI result metadata");
  // The declared 5 bytes run past the two JSON bytes that follow.
  EXPECT_EQ(DecodePayload(MsgType::AIResult, Bytes::From(Hex("0005 '{}'"))).error().Text(),
            "proto: invalid AI result metadata");
  EXPECT_EQ(DecodePayload(MsgType::AIResult, Bytes::From(Hex("0002 '[]'"))).error().Text(),
            "proto: invalid AI result metadata");
  // Everything after the header is the picture.
  auto r = DecodePayload(MsgType::AIResult,
                         Bytes::From(Hex("000f '{\"Status\":\"ok\"}'")));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // "000f" is 15, the exact length of {"Status":"ok"}, so nothing is left for the picture.
  EXPECT_TRUE(r->As<AIResult>()->PNG.empty());
  // Encoding puts the PNG last, so the payload ends with the three bytes "png".
  auto payload = EncodePayload(Picture());
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(std::string(payload->end() - 3, payload->end()), "png");
  auto back = AIResult::Decode(Bytes::From(*payload));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, Picture());
}

// These two types are checked inside EncodePayload, so each refused case fails at encoding and
// never reaches Decode.
TEST(AICommandTest, ShellExecAndScriptExec) {
  struct Case {
    const char* name;
    Message message;
    std::string error;
  };
  auto script = [](std::function<void(ScriptExec&)> change) {
    // Aggregate order is System, Context, Name, Body, MaxSeconds. An empty system, the user
    // context, a plain name, a short body and 60 seconds pass every script rule.
    ScriptExec s{"", "user", "job.sh", "echo hi", 60};
    change(s);
    return s;
  };
  // Limits traced: shell commands are 1 to 4096 bytes of valid UTF-8 with no NUL. MaxSeconds runs
  // from 1 to 86400, names go up to 96 bytes with "con.txt" refused, and bodies are 1 to 262144
  // bytes with no NUL. System "mac" passes but "bsd" fails, and context "admin" passes but "root"
  // fails.
  const Case cases[] = {
      {"shell 4096", ShellExec{std::string(4096, 'c')}, ""},
      {"shell 4097", ShellExec{std::string(4097, 'c')}, "proto: invalid shell command"},
      {"shell empty", ShellExec{""}, "proto: invalid shell command"},
      {"shell nul", ShellExec{std::string("a\0", 2)}, "proto: invalid shell command"},
      {"shell utf8", ShellExec{"\xFF"}, "proto: invalid shell command"},
      {"script", script([](ScriptExec&) {}), ""},
      {"script 86400", script([](ScriptExec& s) { s.MaxSeconds = 86400; }), ""},
      {"script 86401", script([](ScriptExec& s) { s.MaxSeconds = 86401; }), "proto: invalid script"},
      {"script 0 s", script([](ScriptExec& s) { s.MaxSeconds = 0; }), "proto: invalid script"},
      // Elevated scripts pass the codec; the shell session refuses them.
      {"mac admin", script([](ScriptExec& s) { s.System = "mac"; s.Context = "admin"; }), ""},
      {"system", script([](ScriptExec& s) { s.System = "bsd"; }), "proto: invalid script"},
      {"context", script([](ScriptExec& s) { s.Context = "root"; }), "proto: invalid script"},
      {"name reserved", script([](ScriptExec& s) { s.Name = "con.txt"; }), "proto: invalid script"},
      {"name 97", script([](ScriptExec& s) { s.Name = std::string(97, 'n'); }), "proto: invalid script"},
      {"name 96", script([](ScriptExec& s) { s.Name = std::string(96, 'n'); }), ""},
      {"body empty", script([](ScriptExec& s) { s.Body.clear(); }), "proto: invalid script"},
      {"body nul", script([](ScriptExec& s) { s.Body = std::string("\0", 1); }), "proto: invalid script"},
      {"body largest", script([](ScriptExec& s) { s.Body = std::string(262144, 'b'); }), ""},
      {"body too large", script([](ScriptExec& s) { s.Body = std::string(262145, 'b'); }),
       "proto: invalid script"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each value is held in a Message, and c.message.Type() picks the decoder on the way back.
    auto payload = EncodePayload(c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(payload.ok()) << payload.error().Text();
      auto back = DecodePayload(c.message.Type(), Bytes::From(*payload));
      ASSERT_TRUE(back.ok()) << back.error().Text();
      EXPECT_TRUE(*back == c.message);
    } else {
      EXPECT_EQ(payload.error().Text(), c.error);
    }
  }
  // The decoder also refuses an empty command.
  EXPECT_EQ(DecodePayload(MsgType::ShellExec, Bytes()).error().Text(),
            "proto: invalid shell command");
  EXPECT_EQ(DecodePayload(MsgType::ScriptExec, B("{} {}")).error().Text(), "proto: invalid script");
  // A negative max_seconds cannot become the uint32_t, so decoding fails with the script text.
  EXPECT_EQ(DecodePayload(MsgType::ScriptExec,
                          B("{\"context\":\"user\",\"name\":\"a\",\"body\":\"b\",\"max_seconds\":-1}"))
                .error()
                .Text(),
            "proto: invalid script");
}

AIWorkflow Workflow(std::string op, std::function<void(AIWorkflow&)> change = {}) {
  AIWorkflow w;
  w.Operation = std::move(op);
  if (change) change(w);
  return w;
}

// The rules depend on the operation. "do" needs 1 to 32 steps and no Keep. "shot-saved" needs a
// Step from 1 to 31. "learn" and "record" need a Keep from 1 to 7, and only record takes a
// duration, up to 86400000 ms, which is 24 hours. "record-stop" takes no step.
TEST(AIWorkflowTest, Check) {
  const std::string invalid = "proto: invalid AI workflow";
  // Steps follow workflow rules: a wait is allowed, and a click needs a position but no frame.
  const AIRequest wait = Request("wait");
  const AIRequest click = Request("click", [](AIRequest& r) { r.X = 5; r.Y = 6; });
  struct Case {
    const char* name;
    AIWorkflow workflow;
    std::string error;
  };
  // Steps may not carry a generation, a frame or the Wait flag. Ask, point and clear cannot be
  // steps, and a wait step may not carry text.
  const Case cases[] = {
      {"do 32", Workflow("do", [&](AIWorkflow& w) { w.Steps.assign(32, wait); }), ""},
      {"do 33", Workflow("do", [&](AIWorkflow& w) { w.Steps.assign(33, wait); }), invalid},
      {"do none", Workflow("do"), invalid},
      {"click step", Workflow("do", [&](AIWorkflow& w) { w.Steps = {click}; }), ""},
      {"click step generation", Workflow("do", [&](AIWorkflow& w) {
         w.Steps = {click};
         w.Steps[0].Generation = 3;
       }), invalid},
      {"ask step", Workflow("do", [&](AIWorkflow& w) {
         w.Steps = {Request("ask", [](AIRequest& r) { r.Text = "q"; })};
       }), invalid},
      {"point step", Workflow("do", [&](AIWorkflow& w) { w.Steps = {Request("point")}; }), invalid},
      {"clear step", Workflow("do", [&](AIWorkflow& w) { w.Steps = {Request("clear")}; }), invalid},
      {"wait text", Workflow("do", [&](AIWorkflow& w) {
         w.Steps = {Request("wait", [](AIRequest& r) { r.Text = "x"; })};
       }), invalid},
      {"shot frame 4", Workflow("do", [&](AIWorkflow& w) {
         w.Steps = {Request("shot", [](AIRequest& r) { r.Frame = 4; })};
       }), invalid},
      {"shot step", Workflow("do", [&](AIWorkflow& w) { w.Steps = {Request("shot")}; }), ""},
      {"step with wait flag", Workflow("do", [&](AIWorkflow& w) {
         w.Steps = {Request("type", [](AIRequest& r) { r.Text = "t"; r.Wait = true; })};
       }), invalid},
      {"do with keep", Workflow("do", [&](AIWorkflow& w) { w.Steps = {wait}; w.Keep = 1; }), invalid},
      {"saved 31", Workflow("shot-saved", [](AIWorkflow& w) { w.Step = 31; }), ""},
      {"saved 32", Workflow("shot-saved", [](AIWorkflow& w) { w.Step = 32; }), invalid},
      {"saved 0", Workflow("shot-saved"), invalid},
      {"learn", Workflow("learn", [](AIWorkflow& w) { w.Keep = 7; w.Screen = 16; }), ""},
      {"learn duration", Workflow("learn", [](AIWorkflow& w) { w.Keep = 1; w.DurationMS = 1; }),
       invalid},
      {"record 24 h", Workflow("record", [](AIWorkflow& w) { w.Keep = 1; w.DurationMS = 86400000; }),
       ""},
      {"record too long",
       Workflow("record", [](AIWorkflow& w) { w.Keep = 1; w.DurationMS = 86400001; }), invalid},
      {"keep 0", Workflow("record", [](AIWorkflow&) {}), invalid},
      {"keep 8", Workflow("learn", [](AIWorkflow& w) { w.Keep = 8; }), invalid},
      {"record-stop", Workflow("record-stop"), ""},
      {"record-stop step", Workflow("record-stop", [](AIWorkflow& w) { w.Step = 1; }), invalid},
      {"unknown", Workflow("replay"), invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.workflow.Check().Text(), c.error) << c.name;
    if (c.error.empty()) {
      auto payload = EncodePayload(c.workflow);
      ASSERT_TRUE(payload.ok()) << c.name;
      auto back = AIWorkflow::Decode(Bytes::From(*payload));
      ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().Text();
      EXPECT_EQ(*back, c.workflow) << c.name;
    }
  }
  // Steps given as an object fails parsing and gets the payload text; a "do" with no steps parses
  // but then fails Check.
  EXPECT_EQ(AIWorkflow::Decode(B("{\"Operation\":\"do\",\"Steps\":{}}")).error().Text(),
            "proto: invalid AI workflow payload");
  EXPECT_EQ(AIWorkflow::Decode(B("{\"Operation\":\"do\"}")).error().Text(), invalid);
}

// The event payload is a four-byte length, the JSON object of that length, and then the PNG of the
// Result.
TEST(AIWorkflowTest, Events) {
  const std::string invalid = "proto: invalid AI workflow event";
  // Result stays empty unless a case sets it.
  auto event = [](std::string kind, std::function<void(AIWorkflowEvent&)> change = {}) {
    AIWorkflowEvent e;
    e.Kind = std::move(kind);
    if (change) change(e);
    return e;
  };
  struct Case {
    const char* name;
    AIWorkflowEvent event;
    std::string error;
  };
  // A step event needs a Step from 1 to 32 and a Result, and the Result's own error text is passed
  // through. A shot's Result must be a real picture, so an unchanged one or a frameless "ok" one
  // is refused. Modifiers of 15 pass and 16 fail, a failed click is refused, and a window takes
  // neither a result nor a step.
  const Case cases[] = {
      {"step", event("step", [](AIWorkflowEvent& e) { e.Step = 32; e.Result = Picture(); }), ""},
      {"step 33", event("step", [](AIWorkflowEvent& e) { e.Step = 33; e.Result = Picture(); }), invalid},
      {"step without result", event("step", [](AIWorkflowEvent& e) { e.Step = 1; }), invalid},
      {"step bad result", event("step", [](AIWorkflowEvent& e) {
         e.Step = 1;
         e.Result = Picture([](AIResult& r) { r.Width = 0; });
       }), "proto: invalid AI picture"},
      {"end failed", event("end", [](AIWorkflowEvent& e) { e.Failed = true; e.Text = "why"; }), ""},
      {"click failed", event("click", [](AIWorkflowEvent& e) { e.Failed = true; }), invalid},
      {"modifiers 16", event("key", [](AIWorkflowEvent& e) { e.Modifiers = 16; }), invalid},
      {"modifiers 15", event("key", [](AIWorkflowEvent& e) { e.Modifiers = 15; e.Key = 65; }), ""},
      {"shot", event("shot", [](AIWorkflowEvent& e) { e.Result = Picture(); }), ""},
      {"shot unchanged", event("shot", [](AIWorkflowEvent& e) {
         e.Result = Picture([](AIResult& r) { r.Unchanged = true; r.PNG = {}; });
       }), invalid},
      {"shot no frame", event("shot", [](AIWorkflowEvent& e) {
         e.Result = AIResult{};
         e.Result->Status = "ok";
       }), invalid},
      {"window with result", event("window", [](AIWorkflowEvent& e) { e.Result = Picture(); }), invalid},
      {"window with step", event("window", [](AIWorkflowEvent& e) { e.Step = 1; }), invalid},
      {"screen-text", event("screen-text", [](AIWorkflowEvent& e) { e.X = -4; e.Y = 9; }), ""},
      {"unknown", event("drag"), invalid},
      {"text too long", event("end", [](AIWorkflowEvent& e) { e.Text = std::string(32769, 't'); }),
       invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // EncodePayload refuses an invalid event, so refused cases are compared on the encoder's
    // error.
    auto payload = EncodePayload(c.event);
    if (c.error.empty()) {
      ASSERT_TRUE(payload.ok()) << payload.error().Text();
      auto back = AIWorkflowEvent::Decode(Bytes::From(*payload));
      ASSERT_TRUE(back.ok()) << back.error().Text();
      EXPECT_EQ(*back, c.event);
    } else {
      EXPECT_EQ(payload.error().Text(), c.error);
    }
  }
  const std::string payload = "{\"Kind\":\"end\"}";
  // "0000000e" is 14, the exact length of the JSON that follows.
  std::vector<uint8_t> bytes = Hex("0000000e");
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  EXPECT_TRUE(AIWorkflowEvent::Decode(Bytes::From(bytes)).ok());
  // A trailing byte after this end event's JSON is refused.
  bytes.push_back(0);
  EXPECT_EQ(AIWorkflowEvent::Decode(Bytes::From(bytes)).error().Text(),
            "proto: invalid AI workflow payload");
  // Three bytes are too few for the four-byte length.
  EXPECT_EQ(AIWorkflowEvent::Decode(Bytes::From(Hex("000000"))).error().Text(),
            "proto: invalid AI workflow payload");
  // A declared length whose JSON bytes are absent.
  EXPECT_EQ(AIWorkflowEvent::Decode(Bytes::From(Hex("00032001"))).error().Text(),
            "proto: invalid AI workflow payload");
  // The declared 16 bytes run past the two JSON bytes present.
  EXPECT_EQ(AIWorkflowEvent::Decode(Bytes::From(Hex("00000010 '{}'"))).error().Text(),
            "proto: invalid AI workflow payload");
}

}  // namespace
}  // namespace kiv::proto
