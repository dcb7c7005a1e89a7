#ifndef KIV_POSTIT_DRAFT_H_
#define KIV_POSTIT_DRAFT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/wait.h"
#include "proto/postit.h"

namespace kiv::postit {

// The status line while typed text waits or a save is on its way.
inline constexpr std::string_view kSavingText = "Saving…";
inline constexpr std::string_view kSavedText = "Saved";
// Before the error text of a refused or failed save.
inline constexpr std::string_view kNotSavedPrefix = "Not saved: ";
inline constexpr std::string_view kConflictText =
    "Changed by someone else meanwhile. Your text stays here; Reload shows theirs.";

// An editor's own copy of the post-it: which version its text is based on,
// when the typed text is to be saved (600 ms after the last keystroke), the
// status line for the person, and a conflict when someone else changed the
// note meanwhile. It does no input or output: its owner feeds it received
// states, edits and times of its own clock and carries out the saves it asks
// for. A zero time point forces a save. Not safe for concurrent use.
class Draft {
 public:
  // The editor's current text, cleaned.
  std::string Text;
  // The stored text Text is based on.
  std::string Saved;
  // The book version of Saved: the base version of the next save.
  uint64_t Version = 0;
  // The editor's text collides with a change made elsewhere; saving stops
  // until the person reloads or the texts agree again.
  bool Conflict = false;
  // The status line shown to the person.
  std::string Status;

  // A state arrived: the answer to this editor's save (its reply is the
  // save's id) or a state without a reply. True when the editor must show
  // Text in place of its own.
  bool Receive(const proto::PostitState& state);

  // The person typed; text is the editor's whole text.
  void Edited(std::string_view text, base::TimePoint now);

  // The person typed into a shown text that was already being replaced.
  void Overtyped(std::string_view text);

  // Whether a save is due at now (the zero time: at once). When it is, the
  // base version and the text to save with it.
  struct Saving {
    uint64_t base = 0;
    std::string text;
    bool ok = false;
  };
  Saving Save(base::TimePoint now);

  // The owner sent the save with this id.
  void Sent(uint32_t id, std::string_view text);

  // When the owner must call Save next; none while nothing is to be saved.
  std::optional<base::TimePoint> Due() const;

  // Drops the editor's text for the newest received state; returns it.
  std::string Reload();

  // A state has been seen and Text differs from Saved.
  bool Dirty() const;

 private:
  // Takes state's text and version as the editor's own.
  void adopt(const proto::PostitState& state);

  proto::PostitState latest_;
  bool seen_ = false;
  uint32_t inflight_ = 0;
  std::string sentText_;
  std::optional<base::TimePoint> due_;
};

// A span of a text from start up to end, end excluded.
using Span = std::pair<int64_t, int64_t>;

// The contents of every pair of "**" markers on one line, in order, counted
// in characters: markers pair up in order within a line, and a line feed
// forgets an open marker.
std::vector<Span> pairs(std::string_view text);

// The pairs whose content is not empty.
std::vector<Span> BoldSpans(std::string_view text);

// The two marker spans of every pair, empty pairs included.
std::vector<Span> Marks(std::string_view text);

// spans, counted in characters of text, counted in UTF-16 code units (a
// character above U+FFFF takes 2); empty spans and spans outside the text
// are dropped.
std::vector<Span> UTF16Spans(std::string_view text, const std::vector<Span>& spans);

}  // namespace kiv::postit

#endif  // KIV_POSTIT_DRAFT_H_
