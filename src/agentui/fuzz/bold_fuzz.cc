// libFuzzer target: the post-it panel's bold step over any UTF-16 text the
// text view may hold, lone surrogates included, with any selection that
// does not split a surrogate pair. The input is the selection's start and
// length (two bytes each, little-endian, taken modulo the text's length),
// then the text's code units (two bytes each, little-endian). The headless
// panel's Bold button is clicked. A crash, a sanitizer report, a step that
// changes anything but asterisks, makes a lone surrogate, grows the text
// past the limit, leaves the selection outside the text, or whose text
// gives markup spans outside it, is a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agentui/action_ring.h"
#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "net/fuzz/seeds.h"
#include "postit/draft.h"
#include "sim/main_queue.h"
#include "sim/person.h"
#include "sim/scene.h"
#include "sim/state.h"
#include "sim/text_view.h"

namespace {

constexpr size_t kMaxCodePoints = 4000;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool High(char16_t c) { return c >= 0xD800 && c < 0xDC00; }
bool Low(char16_t c) { return c >= 0xDC00 && c < 0xE000; }

size_t LoneSurrogates(const std::u16string& t) {
  size_t n = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (High(t[i]) && i + 1 < t.size() && Low(t[i + 1])) {
      ++i;
    } else if (High(t[i]) || Low(t[i])) {
      ++n;
    }
  }
  return n;
}

std::u16string WithoutAsterisks(std::u16string t) {
  std::erase(t, u'*');
  return t;
}

// Moves i off the middle of a surrogate pair.
size_t Boundary(const std::u16string& t, size_t i) {
  return i > 0 && i < t.size() && High(t[i - 1]) && Low(t[i]) ? i - 1 : i;
}

std::string Input(uint16_t location, uint16_t length, const std::u16string& text) {
  std::string out{static_cast<char>(location), static_cast<char>(location >> 8), static_cast<char>(length),
                  static_cast<char>(length >> 8)};
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The panel tests' bold cases, and texts with characters above U+FFFF and
// lone surrogates.
kiv::net::fuzz::Seeds MakeSeeds() {
  return {
      {"caret", Input(2, 0, u"ab")},
      {"caret_again", Input(4, 0, u"ab****")},
      {"wrap", Input(4, 2, u"say hi")},
      {"unwrap", Input(6, 2, u"say **hi**")},
      {"with_markers", Input(2, 7, u"x **abc** y")},
      {"a_of_abc", Input(2, 1, u"**abc**")},
      {"c_of_abcde", Input(4, 1, u"**abcde**")},
      {"two_lines", Input(0, 3, u"ab\n\ncd")},
      {"after_typed", Input(4, 0, u"a**x**")},
      {"empty_pair", Input(3, 0, u"a****")},
      {"astral", Input(4, 2, u"\U0001F600 **\U0001F44D** b")},
      {"lone", Input(1, 3, std::u16string(u"a\xD800**b**\xDC00"))},
      {"limit", Input(0, 3999, std::u16string(3999, u'a'))},
  };
}

kiv::sim::TextView& View() { return *kiv::sim::FindTextView("postit.text"); }

// Empties the panel's edit mailbox and the menu action queue, as the
// controller and the menu action loop would.
void Take() {
  uint64_t generation = 0;
  std::free(kiv_postit_take_text(&generation));
  while (kiv::agentui::MenuActions().Count() > 0) {
    uint64_t token = 0;
    char* text = nullptr;
    kiv::agentui::MenuActions().Wait(&token, &text);
    std::free(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kiv::net::fuzz::WriteSeedsWhenAsked(MakeSeeds);
  kiv::sim::Config config = kiv::sim::DefaultConfig();
  config.GuiSession = true;
  kiv::sim::State::Get().Reset(config);
  kiv::sim::MainQueue::Get().Drain();
  kiv::agentui::ResetHeadless();
  kiv_postit_view shown{"", 1, 1, nullptr, 0, nullptr, 0, "", 0, "", "", 1, 1};
  kiv_postit_update(&shown);
  kiv::sim::MainQueue::Get().Drain();
  Check(kiv::sim::FindTextView("postit.text") != nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::u16string before;
  for (size_t i = 4; i + 1 < size; i += 2) before.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  const size_t n = before.size() + 1;
  const size_t start = Boundary(before, (data[0] | data[1] << 8) % n);
  const size_t end = Boundary(before, std::min(before.size(), start + (data[2] | data[3] << 8) % n));

  kiv::sim::TextView& view = View();
  view.SetString(before);
  view.RemoveAllUndo();
  view.SetSelection({start, end - start});
  kiv::sim::person::Click("postit.bold");
  kiv::sim::MainQueue::Get().Drain();
  Take();

  const std::u16string& after = view.String();
  Check(view.Selection().End() <= after.size());
  Check(WithoutAsterisks(after) == WithoutAsterisks(before));
  Check(LoneSurrogates(after) <= LoneSurrogates(before));
  const size_t points = kiv::sim::CodePoints(after);
  Check(points <= kMaxCodePoints || points <= kiv::sim::CodePoints(before));

  std::string text;
  if (!view.UTF8(&text)) return 0;
  for (const auto& spans : {kiv::postit::BoldSpans(text), kiv::postit::Marks(text)}) {
    for (const auto& [from, to] : kiv::postit::UTF16Spans(text, spans)) {
      Check(from >= 0 && from < to && static_cast<size_t>(to) <= after.size());
    }
  }
  return 0;
}
