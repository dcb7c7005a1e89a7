/*
 * Implements the sim's text view and its UTF-16/UTF-8 conversions. ReplaceCharacters and
 * SetAttributes change storage and keep attrs_ at one entry per code unit of text_;
 * BeginEditing/EndEditing then call DidProcessEditing once per outermost batch. The person's acts
 * go through edit: it asks ShouldChange and records an UndoStep via ShouldChangeText, changes
 * storage, moves the caret, calls DidChange and re-derives the typing attributes. Undo replays a
 * step the same way. A mutex-guarded map of raw view pointers by ID lets other code find views,
 * and registration touches the scene.
 */
#include "sim/text_view.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "base/utf8.h"
#include "sim/scene.h"

namespace kiv::sim {
namespace {

// In a pair the high half, D800 to DBFF, comes first and the low half, DC00 to DFFF, second.
bool isHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The views by ID; the mutex lets any thread ask which IDs are there.
struct Registry {
  std::mutex mu;
  std::map<std::string, TextView*> views;
};

Registry& registry() {
  // Allocated once and never freed, so lookups made while other statics are being destroyed still
  // find a live registry.
  static Registry* r = new Registry();
  return *r;
}

// For a valid pair, advances *i past the low half so the caller's ++i lands on the next unit.
// Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
void appendUnit(std::string& out, std::u16string_view text, size_t* i) {
  const char16_t u = text[*i];
  if (isHigh(u) && *i + 1 < text.size() && isLow(text[*i + 1])) {
    base::utf8::AppendRune(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (text[*i + 1] - 0xDC00));
    ++*i;
  } else {
    // A lone surrogate is not a rune, so AppendRune writes U+FFFD for it.
    base::utf8::AppendRune(out, u);
  }
}

}  // namespace

std::u16string UTF16(std::string_view utf8) {
  std::u16string out;
  while (!utf8.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(utf8);
    utf8.remove_prefix(d.size);
    // A rune above U+FFFF splits into a pair. For U+1F600, v = 0xF600, the high half is 0xD800 +
    // 0x3D = 0xD83D and the low half is 0xDC00 + 0x200 = 0xDE00.
    if (d.rune > 0xFFFF) {
      const char32_t v = d.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(d.rune));
    }
  }
  return out;
}

std::string UTF8(std::u16string_view utf16) {
  std::string out;
  for (size_t i = 0; i < utf16.size(); ++i) appendUnit(out, utf16, &i);
  return out;
}

// A valid pair counts once and consumes two units; any other unit, a lone half included, counts
// once.
size_t CodePoints(std::u16string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i, ++n) {
    if (isHigh(text[i]) && i + 1 < text.size() && isLow(text[i + 1])) ++i;
  }
  return n;
}

// Unlike the free UTF8, which writes U+FFFD, this refuses a lone surrogate and leaves *out
// untouched.
bool TextView::UTF8(std::string* out) const {
  std::string s;
  for (size_t i = 0; i < text_.size(); ++i) {
    const char16_t u = text_[i];
    const bool paired = isHigh(u) && i + 1 < text_.size() && isLow(text_[i + 1]);
    if (!paired && (isHigh(u) || isLow(u))) return false;
    appendUnit(s, text_, &i);
  }
  *out = std::move(s);
  return true;
}

// The outer batch makes DidProcessEditing fire once. Marked text is dropped and the selection
// clamped to the new length, while ShouldChange and the undo stack are bypassed.
void TextView::SetString(std::u16string text) {
  BeginEditing();
  ReplaceCharacters({0, text_.size()}, text);
  EndEditing();
  marked_ = false;
  selection_ = clamp(selection_);
}

// Keeps End() within text_.size(). For example, {5, 10} on a 7-unit string becomes {5, 2}, and {9,
// 3} becomes {7, 0}.
TextRange TextView::clamp(TextRange range) const {
  const size_t location = std::min(range.Location, text_.size());
  return {location, std::min(range.Length, text_.size() - location)};
}

void TextView::SetSelection(TextRange range) { selection_ = clamp(range); }

void TextView::BeginEditing() { ++batch_; }

// Only the outermost EndEditing reports. The flags are cleared before the callback, so edits the
// callback makes are reported on their own.
void TextView::EndEditing() {
  if (--batch_ > 0) return;
  const bool characters = charactersEdited_;
  const bool any = characters || attributesEdited_;
  charactersEdited_ = attributesEdited_ = false;
  if (any && DidProcessEditing) DidProcessEditing(characters);
}

void TextView::ReplaceCharacters(TextRange range, std::u16string_view text) {
  range = clamp(range);
  BeginEditing();
  // text_ and attrs_ change over the same range so attrs_ stays one entry per code unit. Inserted
  // units take the current typing attributes.
  text_.replace(range.Location, range.Length, text);
  attrs_.erase(attrs_.begin() + static_cast<std::ptrdiff_t>(range.Location),
               attrs_.begin() + static_cast<std::ptrdiff_t>(range.End()));
  attrs_.insert(attrs_.begin() + static_cast<std::ptrdiff_t>(range.Location), text.size(), typing_);
  charactersEdited_ = true;
  EndEditing();
}

void TextView::SetAttributes(TextRange range, const TextAttributes& attributes) {
  range = clamp(range);
  BeginEditing();
  std::fill(attrs_.begin() + static_cast<std::ptrdiff_t>(range.Location),
            attrs_.begin() + static_cast<std::ptrdiff_t>(range.End()), attributes);
  attributesEdited_ = true;
  EndEditing();
}

std::vector<AttributeRun> TextView::Runs() const {
  std::vector<AttributeRun> runs;
  for (size_t i = 0; i < attrs_.size(); ++i) {
    if (!runs.empty() && runs.back().Attributes == attrs_[i]) {
      ++runs.back().Range.Length;
    } else {
      runs.push_back({{i, 1}, attrs_[i]});
    }
  }
  return runs;
}

void TextView::SetTypingAttributes(const TextAttributes& attributes) {
  typing_ = ShouldChangeTypingAttributes ? ShouldChangeTypingAttributes(attributes) : attributes;
}

bool TextView::ShouldChangeText(TextRange range, const std::u16string& replacement) {
  range = clamp(range);
  if (ShouldChange && !ShouldChange(range, &replacement)) return false;
  // Records the range the replacement will occupy after the change, the text it displaces and the
  // selection before it, so Undo can put all three back.
  undo_.push_back({{range.Location, replacement.size()},
                   text_.substr(range.Location, range.Length),
                   selection_});
  return true;
}

void TextView::DidChangeText() {
  if (DidChange) DidChange();
}

bool TextView::edit(TextRange range, std::u16string_view text) {
  const std::u16string replacement(text);
  // ShouldChangeText clamps only its own copy, so the range is clamped again here against the
  // same, still unchanged string.
  if (!ShouldChangeText(range, replacement)) return false;
  range = clamp(range);
  ReplaceCharacters(range, replacement);
  selection_ = {range.Location + replacement.size(), 0};
  DidChangeText();
  // Typed text asks for its neighbour's attributes; the delegate decides.
  SetTypingAttributes(range.Location > 0 ? attrs_[range.Location - 1] : typing_);
  return true;
}

void TextView::Insert(std::u16string_view text) {
  const TextRange range = marked_ ? markedRange_ : selection_;
  marked_ = false;
  edit(range, text);
}

void TextView::DeleteBackward() {
  TextRange range = selection_;
  if (range.Length == 0) {
    // A caret at the start with nothing selected has nothing to delete, and nothing is asked or
    // recorded.
    if (range.Location == 0) return;
    // A caret just after a surrogate pair removes both halves so no lone half is left behind;
    // otherwise one unit goes.
    const size_t back =
        range.Location >= 2 && isLow(text_[range.Location - 1]) && isHigh(text_[range.Location - 2])
            ? 2
            : 1;
    range = {range.Location - back, back};
  }
  edit(range, u"");
}

void TextView::SetMarkedText(std::u16string_view text) {
  const TextRange range = marked_ ? markedRange_ : selection_;
  marked_ = false;
  // A refused composition leaves no marked text. Otherwise the marked range covers the new text
  // from where the replaced range began.
  if (!edit(range, text)) return;
  marked_ = true;
  markedRange_ = {range.Location, text.size()};
}

void TextView::Commit() { marked_ = false; }

// The step is popped only once the delegate agrees, so a refused undo stays available. The clamp
// covers storage changes that bypassed the guarded path and shortened the string.
bool TextView::Undo() {
  if (undo_.empty()) return false;
  const UndoStep step = undo_.back();
  const TextRange range = clamp(step.range);
  if (ShouldChange && !ShouldChange(range, &step.old)) return false;
  undo_.pop_back();
  ReplaceCharacters(range, step.old);
  selection_ = clamp(step.selection);
  DidChangeText();
  return true;
}

// A second registration under the same ID replaces the pointer. Scene::Get().Touch() runs after
// the lock is released, so mu is not held while the scene's watchers are told.
void RegisterTextView(const std::string& id, TextView* view) {
  {
    std::lock_guard<std::mutex> lock(registry().mu);
    registry().views[id] = view;
  }
  Scene::Get().Touch();
}

void UnregisterTextView(const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(registry().mu);
    registry().views.erase(id);
  }
  Scene::Get().Touch();
}

// Answers nullptr for an unknown ID. The registry holds raw pointers it does not own, so a view
// must be unregistered before it is destroyed.
TextView* FindTextView(const std::string& id) {
  std::lock_guard<std::mutex> lock(registry().mu);
  auto it = registry().views.find(id);
  return it == registry().views.end() ? nullptr : it->second;
}

bool TextViewRegistered(const std::string& id) { return FindTextView(id) != nullptr; }

}  // namespace kiv::sim
