#include "proto/ai.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "proto/assist.h"
#include "proto/sync.h"
#include "proto/wire.h"

namespace kiv::proto {
namespace {

namespace json = base::json;

constexpr size_t kMaxRequestText = 4096;
constexpr size_t kMaxScreens = 16;
constexpr size_t kMaxKeys = 5;
constexpr uint16_t kMaxScrollSteps = 273;
constexpr size_t kMaxResultHeader = 1024;
constexpr size_t kMaxResultError = 256;
constexpr size_t kMaxPNG = 8388608;
constexpr uint16_t kMaxPictureWidth = 1280;
constexpr uint16_t kMaxPictureHeight = 2048;
constexpr size_t kMaxShellCommand = 4096;
constexpr size_t kMaxScriptName = 96;
constexpr size_t kMaxScriptBody = 262144;
constexpr uint32_t kMaxScriptSeconds = 86400;
constexpr size_t kMaxWorkflow = 524288;
constexpr size_t kMaxWorkflowSteps = 32;
constexpr uint32_t kMaxRecordMS = 86400000;
constexpr size_t kMaxEventJSON = 204800;
constexpr size_t kMaxEventText = 32768;

bool OneOf(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::find(options.begin(), options.end(), value) != options.end();
}

bool TextWithoutNul(std::string_view text, size_t max) {
  return text.size() <= max && base::utf8::Valid(text) && text.find('\0') == std::string_view::npos;
}

bool IsModifier(uint16_t key) { return key == 16 || key == 17 || key == 18 || key == 91; }

// Reads a whole payload as one JSON object: valid UTF-8, nothing after it.
base::Result<json::Json> ParseObject(std::string_view text) {
  KIV_ASSIGN_OR_RETURN(json::Json value, json::Parse(text));
  if (!value.is_object()) return base::Error("json: not an object");
  return value;
}

void WriteRequest(json::Writer& w, const AIRequest& r) {
  w.BeginObject()
      .Member("Operation", r.Operation)
      .Member("Frame", r.Frame)
      .Member("Generation", r.Generation)
      .Member("X", r.X)
      .Member("Y", r.Y)
      .Member("Screen", r.Screen)
      .Member("Text", r.Text)
      .ListMember("Keys", r.Keys.empty() ? nullptr : &r.Keys)
      .Member("Wait", r.Wait)
      .Member("Shot", r.Shot)
      .MemberOmitEmpty("Button", r.Button)
      .MemberOmitEmpty("Direction", r.Direction)
      .MemberOmitEmpty("Steps", r.Steps)
      .EndObject();
}

base::Error ReadRequest(const json::Json& value, AIRequest* r) {
  KIV_ASSIGN_OR_RETURN(json::Object o, json::Object::From(value));
  KIV_RETURN_IF_ERROR(o.Get("Operation", &r->Operation));
  KIV_RETURN_IF_ERROR(o.Get("Frame", &r->Frame));
  KIV_RETURN_IF_ERROR(o.Get("Generation", &r->Generation));
  KIV_RETURN_IF_ERROR(o.Get("X", &r->X));
  KIV_RETURN_IF_ERROR(o.Get("Y", &r->Y));
  KIV_RETURN_IF_ERROR(o.Get("Screen", &r->Screen));
  KIV_RETURN_IF_ERROR(o.Get("Text", &r->Text));
  KIV_RETURN_IF_ERROR(o.Get("Keys", &r->Keys));
  KIV_RETURN_IF_ERROR(o.Get("Wait", &r->Wait));
  KIV_RETURN_IF_ERROR(o.Get("Shot", &r->Shot));
  KIV_RETURN_IF_ERROR(o.Get("Button", &r->Button));
  KIV_RETURN_IF_ERROR(o.Get("Direction", &r->Direction));
  return o.Get("Steps", &r->Steps);
}

void WriteResultHeader(json::Writer& w, const AIResult& r) {
  w.BeginObject()
      .Member("Status", r.Status)
      .Member("Error", r.Error)
      .Member("Frame", r.Frame)
      .Member("Generation", r.Generation)
      .Member("Width", r.Width)
      .Member("Height", r.Height)
      .Member("NativeWidth", r.NativeWidth)
      .Member("NativeHeight", r.NativeHeight)
      .Member("Screen", r.Screen)
      .Member("Unchanged", r.Unchanged)
      .EndObject();
}

base::Error ReadResultHeader(const json::Json& value, AIResult* r) {
  KIV_ASSIGN_OR_RETURN(json::Object o, json::Object::From(value));
  KIV_RETURN_IF_ERROR(o.Get("Status", &r->Status));
  KIV_RETURN_IF_ERROR(o.Get("Error", &r->Error));
  KIV_RETURN_IF_ERROR(o.Get("Frame", &r->Frame));
  KIV_RETURN_IF_ERROR(o.Get("Generation", &r->Generation));
  KIV_RETURN_IF_ERROR(o.Get("Width", &r->Width));
  KIV_RETURN_IF_ERROR(o.Get("Height", &r->Height));
  KIV_RETURN_IF_ERROR(o.Get("NativeWidth", &r->NativeWidth));
  KIV_RETURN_IF_ERROR(o.Get("NativeHeight", &r->NativeHeight));
  KIV_RETURN_IF_ERROR(o.Get("Screen", &r->Screen));
  return o.Get("Unchanged", &r->Unchanged);
}

base::Error InvalidOperation() { return base::Error("proto: invalid AI operation"); }

// Step 10 of the request rules, by operation. Sets *done for the
// operations that skip the frame rule.
base::Error CheckOperation(const AIRequest& r, bool* done) {
  const std::string& op = r.Operation;
  if (op == "ask") {
    if (!ValidBubbleText(r.Text)) return InvalidOperation();
  } else if (op == "key") {
    if (r.Keys.size() > kMaxKeys) return InvalidOperation();
    for (size_t i = 0; i < r.Keys.size(); ++i) {
      if (r.Keys[i] < 7 || r.Keys[i] > 254) return InvalidOperation();
      if (i + 1 < r.Keys.size() && !IsModifier(r.Keys[i])) return InvalidOperation();
    }
  } else if (op == "click") {
    if (!OneOf(r.Button, {"", "left", "middle", "right"})) {
      return base::Error("click button must be left, middle or right");
    }
  } else if (op == "scroll") {
    if (!OneOf(r.Direction, {"up", "down", "left", "right"})) {
      return base::Error("scroll direction must be up, down, left or right");
    }
    if (r.Steps < 1 || r.Steps > kMaxScrollSteps) {
      return base::Error(fmt::format("scroll steps must be between 1 and {}", kMaxScrollSteps));
    }
  } else if (op == "shot" || op == "clear") {
    *done = true;
  } else if (op != "type" && op != "point") {
    return InvalidOperation();
  }
  return base::Error();
}

}  // namespace

base::Error AIRequest::Check() const {
  const std::string& op = Operation;
  const bool input = OneOf(op, {"click", "scroll", "type", "key"});
  if (!TextWithoutNul(Text, kMaxRequestText) || Screen > kMaxScreens ||
      (Frame == 0) != (Generation == 0) || (Screen != 0 && op != "shot") ||
      (Wait && !input) || (Shot && !input && op != "ask") ||
      (HasPosition() && !OneOf(op, {"ask", "click", "point", "scroll"})) ||
      (!Button.empty() && op != "click") ||
      ((!Direction.empty() || Steps != 0) && op != "scroll") ||
      (Keys.empty() == (op == "key")) || (Text.empty() == OneOf(op, {"type", "ask"}))) {
    return InvalidOperation();
  }
  bool done = false;
  KIV_RETURN_IF_ERROR(CheckOperation(*this, &done));
  if (!done && Frame == 0) return InvalidOperation();
  return base::Error();
}

base::Error AIRequest::encodePayload(std::vector<uint8_t>& out) const {
  KIV_RETURN_IF_ERROR(Check());
  json::Writer w;
  WriteRequest(w, *this);
  out.insert(out.end(), w.str().begin(), w.str().end());
  return base::Error();
}

base::Result<AIRequest> AIRequest::Decode(const Bytes& payload) {
  AIRequest r;
  auto value = ParseObject(payload.text());
  if (!value.ok() || ReadRequest(*value, &r)) return base::Error("proto: invalid AI request");
  KIV_RETURN_IF_ERROR(r.Check());
  return r;
}

base::Error AIResult::Check() const {
  if (!OneOf(Status, {"ok", "esc", "error", "space", "timeout", "disconnected"})) {
    return base::Error("proto: invalid AI result status");
  }
  if (Error.size() > kMaxResultError || !base::utf8::Valid(Error) || PNG.size() > kMaxPNG ||
      Screen > kMaxScreens) {
    return base::Error("proto: AI result exceeds limits");
  }
  if (Frame == 0) {
    if (Generation != 0 || Width != 0 || Height != 0 || NativeWidth != 0 || NativeHeight != 0 ||
        Screen != 0 || Unchanged || !PNG.empty()) {
      return base::Error("proto: AI picture is missing its frame ID");
    }
    return base::Error();
  }
  if (Generation == 0 || Width < 1 || Width > kMaxPictureWidth || Height < 1 ||
      Height > kMaxPictureHeight || NativeWidth < Width || NativeHeight < Height || Screen < 1 ||
      PNG.empty() != Unchanged) {
    return base::Error("proto: invalid AI picture");
  }
  return base::Error();
}

base::Error AIResult::encodePayload(std::vector<uint8_t>& out) const {
  KIV_RETURN_IF_ERROR(Check());
  json::Writer w;
  WriteResultHeader(w, *this);
  if (w.err() || w.str().size() > kMaxResultHeader) {
    return base::Error("proto: invalid AI result metadata");
  }
  out.reserve(out.size() + 2 + w.str().size() + PNG.size());
  wire::PutString(out, w.str());
  out.insert(out.end(), PNG.begin(), PNG.end());
  return base::Error();
}

base::Result<AIResult> AIResult::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid AI result metadata");
  wire::Cursor in(payload);
  uint16_t length = 0;
  if (!in.Uint(&length)) return base::Error("proto: missing AI result metadata");
  Bytes header;
  if (length > kMaxResultHeader || !in.Take(length, &header)) return invalid;
  AIResult r;
  auto value = ParseObject(header.text());
  if (!value.ok() || ReadResultHeader(*value, &r)) return invalid;
  r.PNG = in.Rest();
  KIV_RETURN_IF_ERROR(r.Check());
  return r;
}

static_assert(2 + kMaxResultHeader + kMaxPNG == ReadLimit(MsgType::AIResult));

base::Error ShellExec::encodePayload(std::vector<uint8_t>& out) const {
  if (Command.empty() || !TextWithoutNul(Command, kMaxShellCommand)) {
    return base::Error("proto: invalid shell command");
  }
  out.insert(out.end(), Command.begin(), Command.end());
  return base::Error();
}

base::Result<ShellExec> ShellExec::Decode(const Bytes& payload) {
  ShellExec exec{std::string(payload.text())};
  if (exec.Command.empty() || !TextWithoutNul(exec.Command, kMaxShellCommand)) {
    return base::Error("proto: invalid shell command");
  }
  return exec;
}

static_assert(kMaxShellCommand == ReadLimit(MsgType::ShellExec));

base::Error ScriptExec::Check() const {
  // An "admin" context passes here; the shell session decides whether it
  // runs a script elevated, and refuses it.
  if (!OneOf(System, {"", "windows", "mac", "linux"}) || !OneOf(Context, {"user", "admin"}) ||
      Name.empty() || Name.size() > kMaxScriptName || !ValidSyncName(Name) || Body.empty() ||
      !TextWithoutNul(Body, kMaxScriptBody) || MaxSeconds < 1 || MaxSeconds > kMaxScriptSeconds) {
    return base::Error("proto: invalid script");
  }
  return base::Error();
}

base::Error ScriptExec::encodePayload(std::vector<uint8_t>& out) const {
  KIV_RETURN_IF_ERROR(Check());
  json::Writer w;
  w.BeginObject()
      .MemberOmitEmpty("system", System)
      .Member("context", Context)
      .Member("name", Name)
      .Member("body", Body)
      .Member("max_seconds", MaxSeconds)
      .EndObject();
  out.insert(out.end(), w.str().begin(), w.str().end());
  return base::Error();
}

base::Result<ScriptExec> ScriptExec::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid script");
  auto value = ParseObject(payload.text());
  if (!value.ok()) return invalid;
  auto o = json::Object::From(*value);
  ScriptExec s;
  if (!o.ok() || o->Get("system", &s.System) || o->Get("context", &s.Context) ||
      o->Get("name", &s.Name) || o->Get("body", &s.Body) || o->Get("max_seconds", &s.MaxSeconds)) {
    return invalid;
  }
  KIV_RETURN_IF_ERROR(s.Check());
  return s;
}

namespace {

bool ValidStep(const AIRequest& step) {
  if (step.Screen != 0 || step.Wait || step.Shot || step.Generation != 0) return false;
  if (!OneOf(step.Operation, {"key", "type", "click", "scroll", "shot", "wait"})) return false;
  if ((step.Operation == "shot" || step.Operation == "wait") && step.Frame != 0) return false;
  AIRequest probe = step;
  if (step.Operation == "wait") {
    probe.Operation = "shot";
  } else if (step.Operation != "shot") {
    // Input steps need no picture: they are checked as if they had one.
    probe.Frame = 1;
    probe.Generation = 1;
  }
  return !probe.Check();
}

bool ValidWorkflow(const AIWorkflow& w) {
  const std::string& op = w.Operation;
  if (op == "do") {
    if (w.Keep != 0 || w.Screen != 0 || w.DurationMS != 0 || w.Step != 0 || w.Steps.empty() ||
        w.Steps.size() > kMaxWorkflowSteps) {
      return false;
    }
    return std::all_of(w.Steps.begin(), w.Steps.end(), ValidStep);
  }
  if (op == "learn" || op == "record") {
    const uint32_t maxDuration = op == "record" ? kMaxRecordMS : 0;
    return w.Steps.empty() && w.Step == 0 && w.Screen <= kMaxScreens && w.Keep >= 1 &&
           w.Keep <= 7 && w.DurationMS <= maxDuration;
  }
  if (op == "shot-saved") {
    return w.Keep == 0 && w.Screen == 0 && w.DurationMS == 0 && w.Steps.empty() && w.Step >= 1 &&
           w.Step < kMaxWorkflowSteps;
  }
  if (op == "record-stop") {
    return w.Keep == 0 && w.Screen == 0 && w.DurationMS == 0 && w.Step == 0 && w.Steps.empty();
  }
  return false;
}

}  // namespace

base::Error AIWorkflow::Check() const {
  if (!ValidWorkflow(*this)) return base::Error("proto: invalid AI workflow");
  return base::Error();
}

base::Error AIWorkflow::encodePayload(std::vector<uint8_t>& out) const {
  KIV_RETURN_IF_ERROR(Check());
  json::Writer w;
  w.BeginObject()
      .Member("Operation", Operation)
      .MemberOmitEmpty("Keep", Keep)
      .MemberOmitEmpty("Screen", Screen)
      .MemberOmitEmpty("DurationMS", DurationMS)
      .MemberOmitEmpty("Step", Step);
  if (!Steps.empty()) {
    w.Key("Steps").BeginArray();
    for (const AIRequest& step : Steps) WriteRequest(w, step);
    w.EndArray();
  }
  w.EndObject();
  if (w.str().size() > kMaxWorkflow) return base::Error("proto: AI workflow exceeds size limit");
  out.insert(out.end(), w.str().begin(), w.str().end());
  return base::Error();
}

namespace {

base::Error ReadWorkflow(const json::Json& value, AIWorkflow* w) {
  KIV_ASSIGN_OR_RETURN(json::Object o, json::Object::From(value));
  KIV_RETURN_IF_ERROR(o.Get("Operation", &w->Operation));
  KIV_RETURN_IF_ERROR(o.Get("Keep", &w->Keep));
  KIV_RETURN_IF_ERROR(o.Get("Screen", &w->Screen));
  KIV_RETURN_IF_ERROR(o.Get("DurationMS", &w->DurationMS));
  KIV_RETURN_IF_ERROR(o.Get("Step", &w->Step));
  const json::Json* steps = o.Find("Steps");
  if (steps == nullptr) return base::Error();
  if (!steps->is_array()) return json::TypeError(*steps, "array", "member \"Steps\"");
  for (const json::Json& step : *steps) {
    AIRequest r;
    KIV_RETURN_IF_ERROR(ReadRequest(step, &r));
    w->Steps.push_back(std::move(r));
  }
  return base::Error();
}

}  // namespace

base::Result<AIWorkflow> AIWorkflow::Decode(const Bytes& payload) {
  AIWorkflow w;
  auto value = ParseObject(payload.text());
  if (!value.ok() || ReadWorkflow(*value, &w)) {
    return base::Error("proto: invalid AI workflow payload");
  }
  KIV_RETURN_IF_ERROR(w.Check());
  return w;
}

static_assert(kMaxWorkflow == ReadLimit(MsgType::AIWorkflow));

namespace {

base::Error CheckEvent(const AIWorkflowEvent& e) {
  const base::Error invalid("proto: invalid AI workflow event");
  if (e.Text.size() > kMaxEventText || !base::utf8::Valid(e.Text) ||
      (e.Failed && e.Kind != "end") || e.Modifiers > 15) {
    return invalid;
  }
  if (e.Kind == "shot") {
    if (e.Step != 0 || !e.Result || e.Result->Frame == 0 || e.Result->Unchanged) return invalid;
    return e.Result->Check();
  }
  if (e.Kind == "step") {
    if (e.Step < 1 || e.Step > kMaxWorkflowSteps || !e.Result) return invalid;
    return e.Result->Check();
  }
  if (!OneOf(e.Kind, {"end", "key", "click", "pause", "start", "resume", "typing", "window",
                      "password", "screen-text", "text-unavailable"}) ||
      e.Step != 0 || e.Result) {
    return invalid;
  }
  return base::Error();
}

base::Error ReadEvent(const json::Json& value, AIWorkflowEvent* e) {
  KIV_ASSIGN_OR_RETURN(json::Object o, json::Object::From(value));
  KIV_RETURN_IF_ERROR(o.Get("Kind", &e->Kind));
  KIV_RETURN_IF_ERROR(o.Get("Step", &e->Step));
  KIV_RETURN_IF_ERROR(o.Get("AtMicros", &e->AtMicros));
  KIV_RETURN_IF_ERROR(o.Get("Text", &e->Text));
  KIV_RETURN_IF_ERROR(o.Get("X", &e->X));
  KIV_RETURN_IF_ERROR(o.Get("Y", &e->Y));
  KIV_RETURN_IF_ERROR(o.Get("Key", &e->Key));
  KIV_RETURN_IF_ERROR(o.Get("Modifiers", &e->Modifiers));
  KIV_RETURN_IF_ERROR(o.Get("Button", &e->Button));
  KIV_RETURN_IF_ERROR(o.Get("Failed", &e->Failed));
  if (const json::Json* result = o.Find("Result")) {
    e->Result.emplace();
    KIV_RETURN_IF_ERROR(ReadResultHeader(*result, &*e->Result));
  }
  return base::Error();
}

}  // namespace

base::Error AIWorkflowEvent::encodePayload(std::vector<uint8_t>& out) const {
  KIV_RETURN_IF_ERROR(CheckEvent(*this));
  json::Writer w;
  w.BeginObject()
      .Member("Kind", Kind)
      .MemberOmitEmpty("Step", Step)
      .MemberOmitEmpty("AtMicros", AtMicros)
      .MemberOmitEmpty("Text", Text)
      .MemberOmitEmpty("X", X)
      .MemberOmitEmpty("Y", Y)
      .MemberOmitEmpty("Key", Key)
      .MemberOmitEmpty("Modifiers", Modifiers)
      .MemberOmitEmpty("Button", Button)
      .MemberOmitEmpty("Failed", Failed);
  if (Result) {
    w.Key("Result");
    WriteResultHeader(w, *Result);
  }
  w.EndObject();
  if (w.err() || w.str().size() > kMaxEventJSON) {
    return base::Error("proto: invalid AI workflow event metadata");
  }
  wire::PutInt(out, static_cast<uint32_t>(w.str().size()));
  out.insert(out.end(), w.str().begin(), w.str().end());
  if (Result) out.insert(out.end(), Result->PNG.begin(), Result->PNG.end());
  return base::Error();
}

base::Result<AIWorkflowEvent> AIWorkflowEvent::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid AI workflow payload");
  wire::Cursor in(payload);
  uint32_t length = 0;
  Bytes body;
  if (!in.Uint(&length) || length > kMaxEventJSON || !in.Take(length, &body)) return invalid;
  AIWorkflowEvent e;
  auto value = ParseObject(body.text());
  if (!value.ok() || ReadEvent(*value, &e)) return invalid;
  if (e.Result) {
    e.Result->PNG = in.Rest();
  } else if (!in.empty()) {
    return invalid;
  }
  KIV_RETURN_IF_ERROR(CheckEvent(e));
  return e;
}

static_assert(4 + kMaxEventJSON + kMaxPNG == ReadLimit(MsgType::AIWorkflowEvent));

}  // namespace kiv::proto
