// libFuzzer target: the post-it's outside text. The whole input is read as
// postit.json, and is the text of the markup functions; its two halves are
// a received state and the person's typing for an editor's draft. A crash,
// a sanitizer report, a stored note that does not read back as written, a
// span outside its text, a marker span that is not "**", a bold span that
// crosses a line, UTF-16 spans that do not count the text as UTF-16 does,
// or a draft that would save other text than it holds, is a finding.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "net/fuzz/seeds.h"
#include "postit/book.h"
#include "postit/draft.h"
#include "postit/text.h"

namespace {

namespace pi = kiv::postit;
namespace utf8 = kiv::base::utf8;
using pi::Span;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The book and markup tests' texts.
kiv::net::fuzz::Seeds MakeSeeds() {
  return {
      {"written", "{\"text\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\\nd\",\"version\":1,\"edited\":{\"at\":"
                  "1741338300000,\"who\":\"Ann Lee\",\"remote\":true},\"pinned\":true,\"shown\":true}"},
      {"older", "{\"text\":\"old\",\"version\":3,\"entries\":[{\"text\":\"x\"}]}"},
      {"bell", "{\"text\":\"a\\u0007b\",\"version\":2}"},
      {"cases", "{\"TEXT\":\"first\",\"Version\":4,\"text\":\"second\",\"Edited\":{\"AT\":7,\"Who\":\"Ann\","
                "\"REMOTE\":true,\"who\":\"Bo\"},\"PINNED\":true,\"sHoWn\":true,\"other\":[1,{\"text\":1}]}"},
      {"long_s", "{\"text\":\"x\",\"version\":1,\"\u017Fhown\":true}"},
      {"nulls", "{\"text\":\"\",\"version\":0,\"edited\":{\"at\":7,\"who\":\"Ann\"},\"edited\":null,"
                "\"shown\":true,\"shown\":null}"},
      {"surrogates", "{\"text\":\"\\ud83d\\ude00 **b** \\ud800\",\"version\":1}"},
      {"markup", "**bold** and **more**\n**a\nb** ****\n***x***"},
      {"astral", "\xF0\x9F\x98\x80 **bold** \xE2\x82\xAC **x**"},
      {"invalid", "\xFF**a\xC3**\r\n\xED\xA0\x80**b**\r"},
  };
}

std::string g_folder;

// The stored note, written and read again, is the same note.
void StoredNote(std::string_view contents) {
  auto note = pi::Stored(contents);
  if (!note.ok()) return;
  Check(!pi::Write(g_folder, *note));
  auto written = kiv::base::ReadFileLimited(g_folder + "/postit.json", 1 << 20);
  Check(written.ok());
  auto back = pi::Stored(*written);
  Check(back.ok() && *back == *note);
  auto book = pi::Open(g_folder);
  Check(book.ok() && (*book)->Note() == *note);
}

// UTF-16 units of the first n characters of text, as the text view counts.
int64_t Units(std::string_view text, int64_t n) {
  return static_cast<int64_t>(utf8::UTF16Len(utf8::CutRunes(text, static_cast<size_t>(n))));
}

void Markup(std::string_view text) {
  std::vector<char32_t> runes;
  for (std::string_view rest = text; !rest.empty();) {
    const utf8::Decoded d = utf8::DecodeRune(rest);
    runes.push_back(d.rune);
    rest.remove_prefix(d.size);
  }
  const auto n = static_cast<int64_t>(runes.size());
  const std::vector<Span> pairs = pi::pairs(text);
  int64_t last = 0;
  for (const auto& [start, end] : pairs) {
    Check(start >= 2 && start <= end && end + 2 <= n && start - 2 >= last);
    for (int64_t i = start - 2; i < end + 2; ++i) Check(runes[i] != '\n');
    last = end + 2;
  }
  const std::vector<Span> marks = pi::Marks(text);
  Check(marks.size() == 2 * pairs.size());
  for (const auto& [start, end] : marks) Check(end == start + 2 && runes[start] == '*' && runes[start + 1] == '*');
  const std::vector<Span> bold = pi::BoldSpans(text);
  for (const Span& span : bold) Check(span.first < span.second);

  const std::vector<Span> whole = pi::UTF16Spans(text, {{0, n}, {-1, 1}, {0, n + 1}, {1, 1}});
  Check(n == 0 ? whole.empty() : whole == std::vector<Span>{{0, Units(text, n)}});
  for (const std::vector<Span>* spans : {&bold, &marks}) {
    std::vector<Span> units = pi::UTF16Spans(text, *spans);
    std::vector<Span> want;
    for (const auto& [start, end] : *spans) {
      if (start < end) want.emplace_back(Units(text, start), Units(text, end));
    }
    Check(units == want);
  }
}

// An editor receives the first half and types the second.
void Editor(std::string_view received, std::string_view typed) {
  pi::Draft d;
  kiv::proto::PostitState state;
  state.Text = std::string(received);
  state.Version = 1;
  d.Receive(state);
  const kiv::base::TimePoint now = kiv::base::TimePoint{} + std::chrono::hours(1);
  d.Edited(typed, now);
  Check(d.Text == pi::Clean(typed) && d.Text.find('\r') == std::string::npos);
  Check(d.Dirty() == (d.Text != d.Saved));
  const pi::Draft::Saving s = d.Save(kiv::base::TimePoint{});
  if (!s.ok) return;
  Check(s.text == d.Text && s.base == d.Version);
  d.Sent(1, s.text);
  kiv::proto::PostitState answer;
  answer.Text = s.text;
  answer.Version = 2;
  answer.Reply = 1;
  d.Receive(answer);
  Check(!d.Dirty() && d.Version == 2);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::net::fuzz::WriteSeedsWhenAsked(MakeSeeds);
  char pattern[] = "/tmp/kiv-fuzz-postit-XXXXXX";
  Check(::mkdtemp(pattern) != nullptr);
  g_folder = pattern;
  std::atexit([] { std::filesystem::remove_all(g_folder); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  StoredNote(text);
  Markup(text);
  Editor(text.substr(0, size / 2), text.substr(size / 2));
  return 0;
}
