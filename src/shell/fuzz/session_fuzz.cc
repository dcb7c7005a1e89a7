// libFuzzer target: what a shell session does with its viewer's messages
// short of starting a shell (which the fuzzer must never drive: its input
// would be commands). The input is frames: an optional Hello, the session's
// first message (ShellStart, ShellExec or ScriptExec), then control
// messages. The first message picks the program and identity line and
// opens the transcript in a temporary folder; ShellInput goes through the
// input queue to the transcript, as a terminal echoes it; ShellResize and
// Ping are answered as the session does. A crash, a sanitizer report, a
// transcript outside its folder or past its limit, a head that is not the
// identity line, the title and one JSON line naming the viewer as the
// Hello did, or a refusal that is no sentence, is a finding.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "net/fuzz/seeds.h"
#include "proto/frame.h"
#include "proto/message.h"
#include "shell/input_queue.h"
#include "shell/process.h"
#include "shell/transcript.h"

namespace {

namespace fs = std::filesystem;
namespace sh = kiv::shell;
namespace proto = kiv::proto;

// Small enough that echoed input reaches it.
constexpr size_t kLimit = 4096;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Frames(const std::vector<proto::Message>& messages) {
  proto::VectorWriter w;
  for (const proto::Message& m : messages) Check(!proto::WriteMsg(w, m));
  return std::string(w.bytes().begin(), w.bytes().end());
}

// The shell and run tests' sessions.
kiv::net::fuzz::Seeds MakeSeeds() {
  proto::Hello hello;
  hello.Kind = proto::SessionKind::Shell;
  hello.Hostname = "viewer-host";
  hello.Username = "ann";
  proto::ScriptExec script;
  script.System = "mac";
  script.Context = "user";
  script.Name = "report.sh";
  script.Body = "echo hi\n";
  script.MaxSeconds = 5;
  proto::ScriptExec windows = script;
  windows.System = "windows";
  proto::ScriptExec admin = script;
  admin.Context = "admin";
  const proto::Bytes input = proto::Bytes::Copy(std::string_view("echo hello\r"));
  return {
      {"start", Frames({hello, proto::ShellStart{80, 24}, proto::ShellInput{input}, proto::ShellResize{120, 40},
                        proto::Ping{7, 1000}, proto::ShellClose{}})},
      {"bare_start", Frames({proto::ShellStart{1000, 1}, proto::ShellInput{input}})},
      {"exec", Frames({hello, proto::ShellExec{"ls -l"}, proto::ShellInput{input}})},
      {"script", Frames({hello, script, proto::ShellResize{80, 24}})},
      {"windows", Frames({hello, windows})},
      {"admin", Frames({admin})},
  };
}

std::string g_dir;

// The program and identity line the first message picks, as the session
// does; false when it starts no session.
bool Pick(const proto::Message& first, std::string* program, std::string* identity, bool* terminal) {
  if (first.As<proto::ShellStart>()) {
    *program = "/bin/zsh";
    *identity = "Kiv Remote · zsh · anna · not elevated";
    *terminal = true;
    return true;
  }
  if (first.As<proto::ShellExec>()) {
    *program = "/bin/zsh";
    *identity = "Kiv Remote · zsh · anna · not elevated";
    return true;
  }
  const proto::ScriptExec* script = first.As<proto::ScriptExec>();
  if (script == nullptr) return false;
  if (kiv::base::Error refused = sh::checkSystem(*script)) {
    const sh::Refusal* r = sh::refusalOf(refused);
    Check(r != nullptr && !r->Text.empty() && r->Text.back() == '.');
    return false;
  }
  *program = sh::kScriptShell;
  *identity = "script " + script->Name + " (" + script->Context + ")";
  return true;
}

void CheckHead(const std::string& file, const sh::Header& h) {
  const std::string head = sh::transcriptHead(h);
  Check(file.starts_with(head));
  size_t at = 0;
  if (!h.IdentityLine.empty()) {
    Check(head.compare(0, h.IdentityLine.size() + 2, h.IdentityLine + "\r\n") == 0);
    at = h.IdentityLine.size() + 2;
  }
  const size_t title = head.find("\r\n", at);
  Check(title != std::string::npos);
  const std::string line = head.substr(title + 2, head.size() - title - 4);
  Check(head.ends_with("\r\n") && line.find('\n') == std::string::npos && line.find('\r') == std::string::npos);
  const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
  Check(json.is_object() && json["IdentityLine"].is_string() && json["ViewerName"].is_string() &&
        json["ViewerHost"].is_string());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::net::fuzz::WriteSeedsWhenAsked(MakeSeeds);
  char pattern[] = "/tmp/kiv-fuzz-shell-XXXXXX";
  Check(::mkdtemp(pattern) != nullptr);
  g_dir = pattern;
  std::atexit([] { fs::remove_all(g_dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  proto::SpanReader reader({data, size});
  auto first = proto::ReadMsg(reader);
  if (!first.ok()) return 0;
  proto::Hello hello;
  hello.Kind = proto::SessionKind::Shell;
  if (const proto::Hello* h = first->As<proto::Hello>()) {
    hello = *h;
    first = proto::ReadMsg(reader);
    if (!first.ok()) return 0;
  }
  std::string program, identity;
  bool terminal = false;
  if (!Pick(*first, &program, &identity, &terminal)) return 0;

  const proto::SessionID id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  sh::Header header = sh::NewHeader(std::string(64, 'f'), program, "anna", hello, id);
  header.IdentityLine = identity;
  const std::string name = sh::transcriptName(header);
  Check(name.find('/') == std::string::npos && name != "." && name != "..");
  auto opened = sh::OpenTranscript(g_dir, header, kLimit);
  if (!opened.ok()) {
    Check(opened.error().Is(sh::ErrTranscriptLimit()));
    return 0;
  }
  std::unique_ptr<sh::Transcript> transcript = std::move(*opened);
  Check(transcript->Path == g_dir + "/" + name);

  sh::inputQueue input;
  bool limited = false;
  while (!limited) {
    auto msg = proto::ReadMsg(reader);
    if (!msg.ok()) break;
    if (const proto::ShellInput* in = msg->As<proto::ShellInput>()) {
      if (!terminal || !input.offer(in->Data)) break;
      std::optional<proto::Bytes> block = input.front(kiv::base::Context());
      Check(block && block->size() == in->Data.size());
      const sh::Transcript::written w = transcript->Write(block->span());
      Check(w.count <= block->size());
      limited = w.err.Is(sh::ErrTranscriptLimit());
      Check(!w.err || limited);
      input.pop();
    } else if (const proto::Ping* ping = msg->As<proto::Ping>()) {
      proto::VectorWriter pong;
      Check(!proto::WriteMsg(pong, proto::Pong{ping->ID, ping->SentAtMicros}));
    } else if (!msg->As<proto::ShellResize>() || !terminal) {
      break;
    }
  }
  Check(!transcript->Close());

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(g_dir)) names.push_back(entry.path().filename());
  Check(names == std::vector<std::string>{name});
  auto file = kiv::base::ReadFileLimited(transcript->Path, 1 << 20);
  Check(file.ok() && file->size() <= kLimit);
  Check(!limited || file->ends_with(sh::kLimitNotice));
  CheckHead(*file, header);
  fs::remove(transcript->Path);
  return 0;
}
