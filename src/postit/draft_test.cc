/*
 * Drives Draft through scripted sequences on a fake clock and checks its fields, Due and the last
 * step's answer, then checks bold spans, marker spans and their UTF-16 counts. Each step is a
 * closure over one Draft and a shared time that At steps move. A case runs its steps on a fresh
 * Draft and compares the outcome after the last step only.
 */
#include "postit/draft.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kiv::postit {
namespace {

using std::chrono::milliseconds;

// Starting an hour past the zero time keeps fake times apart from the zero time, which Save takes
// as "save now".
const base::TimePoint kStart = base::TimePoint{} + std::chrono::hours(1);

// One step of an editor's life on a fake time; what it answered, as text.
struct Step {
  // Gets the draft and the fake clock by reference, so a step can move the time seen by later
  // steps. Steps that answer nothing return an empty string.
  std::function<std::string(Draft&, base::TimePoint&)> run;
};

Step At(int ms) {
  return {[ms](Draft&, base::TimePoint& now) {
    // Sets an absolute offset from kStart, not a step relative to the previous time.
    now = kStart + milliseconds(ms);
    return std::string();
  }};
}

// A reply of 0 makes a state that answers no save. The step's answer is "reload" when Receive asks
// the editor to show Text, else "keep".
Step Receive(std::string text, uint64_t version, uint32_t reply = 0, std::string error = "",
             bool stale = false) {
  return {[=](Draft& d, base::TimePoint&) {
    proto::PostitState state;
    state.Text = text;
    state.Version = version;
    state.Reply = reply;
    state.Error = error;
    state.Stale = stale;
    return std::string(d.Receive(state) ? "reload" : "keep");
  }};
}

Step Type(std::string text) {
  return {[=](Draft& d, base::TimePoint& now) {
    // Uses the current fake time, so the due time becomes that time plus 600 ms.
    d.Edited(text, now);
    return std::string();
  }};
}

Step Over(std::string text) {
  // Overtyped takes no time, so this step leaves the clock as it is.
  return {[=](Draft& d, base::TimePoint&) {
    d.Overtyped(text);
    return std::string();
  }};
}

std::string Saving(const Draft::Saving& s) {
  // For example, base 1 and text "abc" give "save 1 abc".
  return s.ok ? "save " + std::to_string(s.base) + " " + s.text : "no save";
}

Step Save() {
  return {[](Draft& d, base::TimePoint& now) { return Saving(d.Save(now)); }};
}

// The zero time: a save that does not wait for its due time.
Step Force() {
  // Passes the zero time whatever the fake clock shows.
  return {[](Draft& d, base::TimePoint&) { return Saving(d.Save(base::TimePoint{})); }};
}

Step Sent(uint32_t id, std::string text) {
  return {[=](Draft& d, base::TimePoint&) {
    // The id must equal a later state's reply for that state to count as the answer. The text is
    // not checked against what Save returned.
    d.Sent(id, text);
    return std::string();
  }};
}

Step Reload() {
  // Reports the text Reload returns, for example "reload c".
  return {[](Draft& d, base::TimePoint&) { return "reload " + d.Reload(); }};
}

const std::string kSaving = std::string(kSavingText);
const std::string kSaved = std::string(kSavedText);
const std::string kConflict = std::string(kConflictText);
// Used as the error of a refused save; the expected status then starts with "Not saved: ".
const std::string kError = "The post-it could not be saved on this computer.";

struct Case {
  std::string name;
  std::vector<Step> steps;
  // After the last step.
  std::string text;
  // The values expected after the last step.
  std::string saved;
  uint64_t version;
  bool conflict;
  std::string status;
  // Empty means Due must return no time at all.
  std::optional<int> due;  // milliseconds after kStart
  // Empty for cases whose last step answers nothing.
  std::string result;      // the last step's answer
};

TEST(Draft, Sequences) {
  // The two keystroke cases differ by one millisecond. The last key at 800 ms makes the save due
  // at 1400, so Save at 1399 answers "no save" and at 1400 answers "save 1 abc".
  const std::vector<Case> cases = {
      {"the first state is taken", {Receive("a", 3)}, "a", "a", 3, false, "", {}, "reload"},
      {"nothing is saved before a state", {Type("x"), At(5000), Save()},
       "x", "", 0, false, kSaving, {}, "no save"},
      {"typing and deleting within 600 ms saves nothing",
       {Receive("", 1), At(0), Type("x"), At(300), Type(""), At(700), Save()},
       "", "", 1, false, kSaved, {}, "no save"},
      {"three keystrokes 400 ms apart: not yet due",
       {Receive("", 1), At(0), Type("a"), At(400), Type("ab"), At(800), Type("abc"), At(1399),
        Save()},
       "abc", "", 1, false, kSaving, 1400, "no save"},
      {"three keystrokes 400 ms apart: one save 600 ms after the last",
       {Receive("", 1), At(0), Type("a"), At(400), Type("ab"), At(800), Type("abc"), At(1400),
        Save()},
       "abc", "", 1, false, kSaving, 1400, "save 1 abc"},
      {"a zero time forces the save", {Receive("", 1), At(0), Type("x"), Force()},
       "x", "", 1, false, kSaving, 600, "save 1 x"},
      {"line ends are cleaned", {Receive("", 1), Type("a\r\nb\rc")},
       "a\nb\nc", "", 1, false, kSaving, 600, ""},
      {"a newer version without unsaved text replaces the text",
       {Receive("a", 1), Receive("b", 2)}, "b", "b", 2, false, "", {}, "reload"},
      {"the same version changes nothing", {Receive("a", 1), Type("ab"), Receive("a", 1)},
       "ab", "a", 1, false, kSaving, 600, "keep"},
      {"a newer version equal to the unsaved text is adopted",
       {Receive("a", 1), Type("b"), Receive("b", 2)}, "b", "b", 2, false, "", {}, "reload"},
      {"a newer version against unsaved text is a conflict",
       {Receive("a", 1), Type("mine"), Receive("theirs", 2), At(5000), Save()},
       "mine", "a", 1, true, kConflict, {}, "no save"},
      {"a sent save waits for its answer",
       {Receive("a", 1), Type("b"), At(600), Save(), Sent(7, "b"), At(9000), Save()},
       "b", "a", 1, false, kSaving, {}, "no save"},
      {"a state that does not answer the save changes nothing but the latest",
       {Receive("a", 1), Type("b"), At(600), Sent(7, "b"), Receive("c", 2, 3)},
       "b", "a", 1, false, kSaving, {}, "keep"},
      {"the answer saves the sent text",
       {Receive("a", 1), Type("b"), At(600), Sent(7, "b"), Receive("b", 2, 7)},
       "b", "b", 2, false, kSaved, {}, "keep"},
      {"typing while the save is on its way keeps waiting",
       {Receive("a", 1), Type("b"), At(600), Sent(7, "b"), At(700), Type("bc"),
        Receive("b", 2, 7)},
       "bc", "b", 2, false, kSaving, 1300, "keep"},
      {"deleting back to the saved text while a save is on its way",
       {Receive("a", 1), Type("b"), At(600), Sent(7, "b"), Type("a")},
       "a", "a", 1, false, kSaving, {}, ""},
      {"a stale answer is a conflict and nothing is saved until Reload",
       {Receive("a", 1), Type("b"), At(600), Sent(7, "b"), Receive("c", 2),
        Receive("c", 2, 7, "The post-it changed meanwhile; this save was not applied.", true),
        At(9000), Type("bb"), At(20000), Save()},
       "bb", "a", 1, true, kConflict, {}, "no save"},
      {"Reload after a stale answer shows the newest state",
       {Receive("a", 1), Type("b"), At(600), Sent(7, "b"), Receive("c", 2),
        Receive("c", 2, 7, "stale", true), Reload()},
       "c", "c", 2, false, "", {}, "reload c"},
      {"a refused save says why and waits for the next keystroke",
       {Receive("a", 1), Type("b"), At(600), Sent(7, "b"), Receive("a", 1, 7, kError),
        At(9000), Save()},
       "b", "a", 1, false, "Not saved: " + kError, {}, "no save"},
      {"the next keystroke after a refusal schedules a save",
       {Receive("a", 1), Type("b"), At(600), Sent(7, "b"), Receive("a", 1, 7, kError),
        At(1000), Type("bb")},
       "bb", "a", 1, false, kSaving, 1600, ""},
      {"an answer with another text is judged as a newer state",
       {Receive("a", 1), Type("b"), At(600), Sent(7, "b"), Receive("b and more", 3, 7)},
       "b and more", "b and more", 3, false, "", {}, "reload"},
      {"a form feed is never sent",
       {Receive("", 1), At(0), Type("a\fb"), At(600), Save()},
       "a\fb", "", 1, false, "The post-it holds up to 4,000 characters of text.", {}, "no save"},
      {"a form feed is not retried before the next edit",
       {Receive("", 1), At(0), Type("a\fb"), At(600), Save(), At(5000), Save()},
       "a\fb", "", 1, false, "The post-it holds up to 4,000 characters of text.", {}, "no save"},
      {"overtyping a replaced text is a conflict", {Receive("a", 1), Over("b")},
       "b", "a", 1, true, kConflict, {}, ""},
      {"overtyping back to the stored text ends the conflict",
       {Receive("a", 1), Over("b"), Over("a")}, "a", "a", 1, false, "", {}, ""},
      {"a conflict ends when a newer state agrees",
       {Receive("a", 1), Type("mine"), Receive("theirs", 2), Receive("mine", 3)},
       "mine", "mine", 3, false, "", {}, "reload"},
      {"typing during a conflict saves nothing",
       {Receive("a", 1), Over("b"), Type("bc"), At(5000), Save()},
       "bc", "a", 1, true, kConflict, {}, "no save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh draft per case keeps state from leaking between cases.
    Draft d;
    base::TimePoint now = kStart;
    std::string result;
    // Only the answer of the last step is kept.
    for (const Step& step : c.steps) result = step.run(d, now);
    EXPECT_EQ(d.Text, c.text);
    EXPECT_EQ(d.Saved, c.saved);
    EXPECT_EQ(d.Version, c.version);
    EXPECT_EQ(d.Conflict, c.conflict);
    EXPECT_EQ(d.Status, c.status);
    std::optional<base::TimePoint> due;
    // Case offsets become time points here so Due can be compared as an optional.
    if (c.due) due = kStart + milliseconds(*c.due);
    EXPECT_EQ(d.Due(), due);
    EXPECT_EQ(result, c.result);
  }
}

// Typing before any state never counts as unsaved, and adopting the first state leaves nothing
// unsaved either.
TEST(Draft, DirtyOnlyOnceAStateWasSeen) {
  Draft d;
  d.Edited("x", kStart);
  EXPECT_FALSE(d.Dirty());
  proto::PostitState state;
  state.Text = "a";
  state.Version = 1;
  d.Receive(state);
  EXPECT_FALSE(d.Dirty());
  // Only text that differs from the adopted "a" makes the draft dirty.
  d.Edited("ab", kStart);
  EXPECT_TRUE(d.Dirty());
}

TEST(Markup, Spans) {
  struct Marked {
    std::string text;
    std::vector<Span> bold;
    std::vector<Span> marks;
  };
  // Offsets count characters, not bytes. In "é**ü**" the two-byte é is one character, so ü sits at
  // 3.
  const std::vector<Marked> cases = {
      {"plain", {}, {}},
      {"**bold** and **more**", {{2, 6}, {15, 19}}, {{0, 2}, {6, 8}, {13, 15}, {19, 21}}},
      {"****", {}, {{0, 2}, {2, 4}}},
      {"***x***", {{2, 4}}, {{0, 2}, {4, 6}}},
      {"**a\nb**", {}, {}},
      {"**a\n**b**", {{6, 7}}, {{4, 6}, {7, 9}}},
      {"**open", {}, {}},
      {"é**ü**", {{3, 4}}, {{1, 3}, {4, 6}}},
  };
  for (const Marked& c : cases) {
    // The streamed text names the failing case.
    EXPECT_EQ(BoldSpans(c.text), c.bold) << c.text;
    EXPECT_EQ(Marks(c.text), c.marks) << c.text;
  }
}

TEST(Markup, UTF16Spans) {
  // U+1F600 takes two UTF-16 units, é one.
  const std::string text = "\U0001F600é **x**";
  EXPECT_EQ(BoldSpans(text), (std::vector<Span>{{5, 6}}));
  // x is character 5, but 2 + 1 + 1 + 2 = 6 units precede it.
  EXPECT_EQ(UTF16Spans(text, BoldSpans(text)), (std::vector<Span>{{6, 7}}));
  // The marks (3,5) and (6,8) shift by the extra unit of the emoji.
  EXPECT_EQ(UTF16Spans(text, Marks(text)), (std::vector<Span>{{4, 6}, {7, 9}}));
  // Past the end, empty, reversed or negative spans are dropped.
  EXPECT_EQ(UTF16Spans(text, {{0, 1}, {6, 9}, {2, 2}, {3, 2}, {-1, 1}, {0, 8}}),
            (std::vector<Span>{{0, 2}, {0, 9}}));
  // In the check above, (0,1) becomes (0,2) and (0,8) becomes (0,9), while (6,9) ends past the 8
  // characters. No spans in gives none out.
  EXPECT_TRUE(UTF16Spans(text, {}).empty());
  // An empty text has n = 0, so the empty span (0,0) is dropped.
  EXPECT_TRUE(UTF16Spans("", {{0, 0}}).empty());
}

}  // namespace
}  // namespace kiv::postit
