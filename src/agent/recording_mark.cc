/*
 * Builds the name shown on a session's recording mark and keeps that mark on or off. MarkName
 * tidies white space, falls back to "Someone", cuts long names and tags the viewer kind.
 * recorderName prefers an AI grant's name and otherwise uses the helper name. recordingMark holds
 * at most one overlay indicator under its mutex: set(true) adds one only when none is held, while
 * set(false), close and the destructor remove it.
 */
#include "agent/recording_mark.h"

#include "base/log.h"
#include "base/utf8.h"
#include "relay/ai_grant.h"

namespace kiv::agent {
namespace {

constexpr size_t kMaxMarkName = 32;

// The words of text joined by single blanks.
std::string collapse(std::string_view text) {
  std::string out;
  bool blank = false;
  while (!text.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(text);
    const std::string_view rune = text.substr(0, d.size);
    text.remove_prefix(d.size);
    if (base::utf8::IsSpace(d.rune)) {
      // A blank is only owed once a word has been written, so leading white space is dropped and
      // trailing white space is never written. For example, "  Ann \t Lee " gives "Ann Lee".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += rune;
  }
  return out;
}

}  // namespace

std::string MarkName(const std::string& name, bool ai) {
  std::string out = collapse(name);
  if (out.empty()) out = "Someone";
  if (base::utf8::RuneCount(out) > kMaxMarkName) {
    // The length is counted and cut in runes, not bytes, so a multibyte character is never split.
    // A 40-letter name becomes 32 letters followed by "…".
    out = std::string(base::utf8::CutRunes(out, kMaxMarkName)) + "…";
  }
  return out + (ai ? " (AI)" : " (Human)");
}

std::string recorderName(const transport::Session& session, const std::string& claimed) {
  if (session.AI) return MarkName(session.AI->Name, true);
  return MarkName(assistName(claimed, session.ClientHello), false);
}

recordingMark::~recordingMark() { close(); }

void recordingMark::set(bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    if (mark_) return;
    auto shown = overlay::ShowRecordMark(recorder_);
    if (!shown) {
      base::Logf("[RECORD] mark for {} not shown: {}", recorder_, shown.error().Text());
      return;
    }
    mark_ = std::move(*shown);
    base::Logf("[RECORD] {} is recording", recorder_);
    return;
  }
  if (!mark_) return;
  mark_->Close();
  mark_.reset();
  base::Logf("[RECORD] {} stopped recording", recorder_);
}

void recordingMark::follow(const rect&) {}

void recordingMark::close() { set(false); }

bool recordingMark::shown() {
  std::lock_guard lock(mu_);
  return mark_ != nullptr;
}

}  // namespace kiv::agent
