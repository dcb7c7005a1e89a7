/*
 * Keeps an editor's copy of the post-it in step with the states it receives, and turns typing into
 * delayed saves. It also finds "**" bold markup and converts character spans to UTF-16 units.
 * Edited and Overtyped set Text, Save says when a save is due, the owner reports the sent save
 * through Sent, and Receive matches the answer by its id before judging any newer state against
 * unsaved text. Due, Save and Dirty share the same guards: a conflict, a save in flight, no state
 * seen yet, or Text equal to Saved. All markup functions count in decoded characters, through
 * pairs.
 */
#include "postit/draft.h"

#include <chrono>

#include "base/utf8.h"
#include "postit/book.h"
#include "postit/text.h"

namespace kiv::postit {
namespace {

// Typed text is saved this long after the last keystroke.
constexpr auto kSaveDelay = std::chrono::milliseconds(600);

// Each decoded character becomes one element, so indices into the result count characters, which
// is how pairs and UTF16Spans index text.
std::vector<char32_t> runes(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(text);
    out.push_back(d.rune);
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

bool Draft::Receive(const proto::PostitState& state) {
  // Taken before seen_ is set, because the very first state is adopted without any comparison.
  const bool seenBefore = seen_;
  // Every state is kept here with its reply, error and stale flag cleared, so a later Reload
  // adopts it as a plain state.
  latest_ = state;
  latest_.Reply = 0;
  latest_.Error.clear();
  latest_.Stale = false;
  seen_ = true;
  if (inflight_ != 0) {
    // While a save is in flight, a state that is not its answer only updates latest_.
    if (state.Reply != inflight_) return false;
    std::string sent = std::move(sentText_);
    sentText_.clear();
    inflight_ = 0;
    // A stale answer drops the sent text and stops saving until Reload, or until Overtyped brings
    // Text back to Saved.
    if (state.Stale) {
      Conflict = true;
      Status = kConflictText;
      return false;
    }
    if (!state.Error.empty()) {
      Status = std::string(kNotSavedPrefix) + state.Error;
      return false;
    }
    // The save went through as sent. Status becomes "Saved" only if nothing was typed since;
    // otherwise it stays "Saving…" and the due time set by Edited still stands.
    if (state.Text == sent) {
      Saved = sent;
      Version = state.Version;
      if (Text == sent) Status = kSavedText;
      return false;
    }
    // The answer holds other text, so it is judged below as a newer state against the sent text.
    // For example, sent "b" answered with "b and more" at version 3: Text "b" equals Saved, so the
    // answer is adopted and true is returned.
    Saved = std::move(sent);
  }
  if (!seenBefore) {
    adopt(state);
    return true;
  }
  // A conflicted draft is judged again even at the same version, so an agreeing state can end the
  // conflict.
  if (state.Version == Version && !Conflict) return false;
  // Saved "a", Text "mine", incoming "theirs" is a conflict; incoming "mine" is adopted instead.
  if (Text != Saved && Text != state.Text) {
    Conflict = true;
    Status = kConflictText;
    return false;
  }
  adopt(state);
  Conflict = false;
  due_.reset();
  Status.clear();
  return true;
}

void Draft::adopt(const proto::PostitState& state) {
  Text = state.Text;
  Saved = state.Text;
  Version = state.Version;
}

void Draft::Edited(std::string_view text, base::TimePoint now) {
  // Text follows the typing even during a conflict, but no save is scheduled.
  Text = Clean(text);
  if (Conflict) return;
  if (Text == Saved) {
    // The answer is still pending, so the status stays "Saving…".
    if (inflight_ != 0) return;
    due_.reset();
    if (Status == kSavingText) Status = kSavedText;
    return;
  }
  // Each keystroke moves the due time 600 ms past itself. Keys at 0, 400 and 800 ms therefore give
  // a single save at 1400 ms.
  due_ = now + kSaveDelay;
  Status = kSavingText;
}

void Draft::Overtyped(std::string_view text) {
  Text = Clean(text);
  if (Text != Saved) {
    Conflict = true;
    Status = kConflictText;
    due_.reset();
  } else if (Conflict) {
    Conflict = false;
    Status.clear();
  }
}

Draft::Saving Draft::Save(base::TimePoint now) {
  if (Conflict || inflight_ != 0 || !seen_ || Text == Saved) return {};
  // The zero time saves even without a due time, for example after a refused save cleared it.
  if (now != base::TimePoint{} && (!due_ || now < *due_)) return {};
  if (!proto::ValidPostitText(Text)) {
    Status = ErrTooLong().Text();
    // Clearing the due time keeps invalid text from being retried before the next edit.
    due_.reset();
    return {};
  }
  // Nothing is marked as sent here. Until the owner calls Sent, every later call returns the same
  // save again.
  return {Version, Text, true};
}

void Draft::Sent(uint32_t id, std::string_view text) {
  // A nonzero id blocks Save and Due until Receive sees a state whose Reply equals it.
  inflight_ = id;
  sentText_ = std::string(text);
  due_.reset();
  Status = kSavingText;
}

std::optional<base::TimePoint> Draft::Due() const {
  if (Conflict || inflight_ != 0 || !seen_ || Text == Saved) return std::nullopt;
  return due_;
}

std::string Draft::Reload() {
  // latest_ carries no reply, error or stale flag.
  adopt(latest_);
  Conflict = false;
  due_.reset();
  Status.clear();
  return Text;
}

bool Draft::Dirty() const { return seen_ && Text != Saved; }

// Markers pair up in order of appearance. In "***x***", index 0 opens at 2, the "*x" at 2 is
// skipped, and index 4 closes, which gives (2,4). The loop stops one character early because a
// marker needs two.
std::vector<Span> pairs(std::string_view text) {
  const std::vector<char32_t> r = runes(text);
  const auto n = static_cast<int64_t>(r.size());
  std::vector<Span> out;
  constexpr int64_t kNone = -1;  // no pair open
  int64_t open = kNone;
  for (int64_t i = 0; i + 1 < n;) {
    if (r[i] == '\n') {
      // A line feed drops an open marker. In "**a\n**b**" the marker at 0 is forgotten, so only
      // (6,7) is found.
      open = kNone;
      ++i;
    } else if (r[i] == '*' && r[i + 1] == '*') {
      if (open != kNone) {
        out.emplace_back(open, i);
        open = kNone;
      } else {
        open = i + 2;
      }
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

std::vector<Span> BoldSpans(std::string_view text) {
  std::vector<Span> out;
  for (const Span& span : pairs(text)) {
    // Drops empty pairs such as the (2,2) of "****".
    if (span.first < span.second) out.push_back(span);
  }
  return out;
}

std::vector<Span> Marks(std::string_view text) {
  std::vector<Span> out;
  for (const auto& [start, end] : pairs(text)) {
    // The two-character markers on both sides of each pair, so "****" gives (0,2) and (2,4).
    out.emplace_back(start - 2, start);
    out.emplace_back(end, end + 2);
  }
  return out;
}

std::vector<Span> UTF16Spans(std::string_view text, const std::vector<Span>& spans) {
  const std::vector<char32_t> r = runes(text);
  std::vector<int64_t> offsets(r.size() + 1, 0);
  // offsets[i] is the number of UTF-16 units before character i. A character above U+FFFF adds 2,
  // any other character adds 1.
  for (size_t i = 0; i < r.size(); ++i) offsets[i + 1] = offsets[i] + (r[i] > 0xFFFF ? 2 : 1);
  const auto n = static_cast<int64_t>(r.size());
  std::vector<Span> out;
  for (const auto& [start, end] : spans) {
    // Only non-empty spans inside [0, n] are converted; any other span would index past offsets.
    if (start >= 0 && end <= n && start < end) out.emplace_back(offsets[start], offsets[end]);
  }
  return out;
}

}  // namespace kiv::postit
