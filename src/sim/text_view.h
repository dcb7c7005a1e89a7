#ifndef KIV_SIM_TEXT_VIEW_H_
#define KIV_SIM_TEXT_VIEW_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::sim {

// A range of a text view's string in UTF-16 code units.
struct TextRange {
  size_t Location = 0;
  size_t Length = 0;

  size_t End() const { return Location + Length; }
  bool operator==(const TextRange&) const = default;
};

// How a stretch of text is drawn, by font and colour role.
struct TextAttributes {
  std::string Font;   // "system 15", "bold 15", "system 0.01"
  std::string Color;  // colour role: "ink", "clear"
  bool operator==(const TextAttributes&) const = default;
};

// A stretch of equal attributes.
struct AttributeRun {
  TextRange Range;
  TextAttributes Attributes;
  bool operator==(const AttributeRun&) const = default;
};

// A plain-text view as AppKit's text view counts it: a UTF-16 string with a
// selection, an input method's marked text, attributes per code unit, the
// typing attributes new text takes, an undo stack of the person's edits and
// the delegate hooks its owner sets. Main thread only; not synchronised.
class TextView {
 public:
  // Asked before the person's change replaces range: replacement null for a
  // change of attributes only. False refuses the change.
  std::function<bool(TextRange range, const std::u16string* replacement)> ShouldChange;
  // After every editing batch of the text storage; charactersEdited tells a
  // change of the characters from one of attributes only.
  std::function<void(bool charactersEdited)> DidProcessEditing;
  // After a change the person made (or one told by DidChangeText).
  std::function<void()> DidChange;
  // Asked whenever the typing attributes would change; answers the ones to
  // use. Empty: the proposed ones hold.
  std::function<TextAttributes(const TextAttributes& proposed)> ShouldChangeTypingAttributes;

  const std::u16string& String() const { return text_; }
  // The string as UTF-8; false when it holds a lone surrogate.
  bool UTF8(std::string* out) const;

  // Replaces the whole string without asking the delegate or recording undo,
  // as setting the string does; the new text takes the typing attributes.
  void SetString(std::u16string text);

  TextRange Selection() const { return selection_; }
  // Sets the selection, limited to the string.
  void SetSelection(TextRange range);

  bool HasMarkedText() const { return marked_; }

  // One editing batch of the text storage: DidProcessEditing runs once, when
  // the outermost batch ends.
  void BeginEditing();
  void EndEditing();
  // Changes of the storage itself; neither asks the delegate nor records undo.
  void ReplaceCharacters(TextRange range, std::u16string_view text);
  void SetAttributes(TextRange range, const TextAttributes& attributes);

  // The attribute runs from the start, neighbours of equal attributes merged.
  std::vector<AttributeRun> Runs() const;

  const TextAttributes& TypingAttributes() const { return typing_; }
  // Sets the typing attributes as the delegate allows.
  void SetTypingAttributes(const TextAttributes& attributes);

  // The guarded form of an edit: asks the delegate and, when it agrees,
  // records what undoes the change. The caller then makes the change in the
  // storage and calls DidChangeText.
  bool ShouldChangeText(TextRange range, const std::u16string& replacement);
  void DidChangeText();

  bool CanUndo() const { return !undo_.empty(); }
  void RemoveAllUndo() { undo_.clear(); }

  // Whether the view has the keyboard focus of its window.
  bool FirstResponder = false;

  // The person's acts. Each goes through ShouldChange and undo as typing
  // does; a refused change does nothing. Insert replaces the selection (or
  // the marked text) and puts the caret after it; a paste is an insertion.
  void Insert(std::u16string_view text);
  // Deletes the selection, or the character before the caret.
  void DeleteBackward();
  // An input method's composition: the text is marked until Commit.
  void SetMarkedText(std::u16string_view text);
  void Commit();
  // Undoes the newest recorded edit; false when there is none or the
  // delegate refuses it.
  bool Undo();

 private:
  struct UndoStep {
    TextRange range;  // the range of the replacement after the change
    std::u16string old;
    TextRange selection;
  };

  // Asks, records undo, replaces and tells: an edit of the person's.
  bool edit(TextRange range, std::u16string_view text);
  TextRange clamp(TextRange range) const;

  std::u16string text_;
  std::vector<TextAttributes> attrs_;  // one per code unit
  TextRange selection_;
  bool marked_ = false;
  TextRange markedRange_;
  TextAttributes typing_;
  std::vector<UndoStep> undo_;
  int batch_ = 0;
  bool charactersEdited_ = false;
  bool attributesEdited_ = false;
};

// UTF-8 as UTF-16 (invalid UTF-8 gives U+FFFD for each bad byte).
std::u16string UTF16(std::string_view utf8);

// UTF-16 as UTF-8, each lone surrogate (half of a pair) becoming U+FFFD.
std::string UTF8(std::u16string_view utf16);

// Code points of UTF-16 text, a lone surrogate counting as one.
size_t CodePoints(std::u16string_view text);

// The text views the person can reach, by ID ("postit.text"). Main thread,
// except TextViewRegistered, which any thread may ask; a registration tells
// the scene's watchers.
void RegisterTextView(const std::string& id, TextView* view);
void UnregisterTextView(const std::string& id);
TextView* FindTextView(const std::string& id);
bool TextViewRegistered(const std::string& id);

}  // namespace kiv::sim

#endif  // KIV_SIM_TEXT_VIEW_H_
