// The headless post-it panel: a paper-coloured floating panel in the
// simulated scene, with a text view the person types into, its edit mailbox
// shared with the logic, and the bold, clear and insert steps that edit the
// text without the logic.
#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentui/action_ring.h"
#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "base/utf8.h"
#include "sim/defaults.h"
#include "sim/main_queue.h"
#include "sim/scene.h"
#include "sim/state.h"
#include "sim/text_view.h"

namespace kiv::agentui::headless {
namespace {

using sim::MainQueue;
using sim::Rect;
using sim::Scene;
using sim::TextRange;

// The window ID; it is also the prefix of every control ID ("postit.bold") and of the text view's
// registered name.
constexpr char kPanel[] = "postit";
// The user-defaults key for the panel frame, stored as "X Y W H".
constexpr char kFrameKey[] = "NSWindow Frame KivPostit";
// Counted in code points, not UTF-16 units, so an emoji counts once toward the limit.
constexpr size_t kMaxCodePoints = 4000;
// Used by placement, gripDrag and the window's own minimum, so no path can shrink the panel below
// 240 x 200.
constexpr double kMinWidth = 240;
constexpr double kMinHeight = 200;

// The headless font metrics: every character is half its font size wide,
// and a line of 11-point text is 14 points high.
constexpr double kSmallFont = 11;
// The row height that wrappedHeight multiplies by.
constexpr double kSmallLine = 14;

// Typing always uses kRegular. kBold marks bold spans. kHidden shrinks the "**" markers to a
// near-zero size in a clear colour, so they take almost no room but stay in the text.
const sim::TextAttributes kRegular{"system 15", "ink"};
const sim::TextAttributes kBold{"bold 15", "ink"};
const sim::TextAttributes kHidden{"system 0.01", "clear"};

// A view on its way to the main thread; spans are (location, length) in
// UTF-16 code units.
struct View {
  // Mirrors postitView, with the spans already turned into TextRange by ranges().
  std::string text;
  bool replace = false;
  uint64_t generation = 0;
  std::vector<TextRange> bold;
  std::vector<TextRange> marks;
  std::string status;
  bool reload = false;
  std::string edited;
  std::string counter;
  bool pinned = false;
  bool shown = false;
};

// The one-slot edit mailbox, the only state shared with the logic.
struct Mailbox {
  // mu guards every field. text is a strdup'd heap copy owned by the mailbox until
  // kiv_postit_take_text hands it to its caller. hasText means typed text is still untaken.
  // pending means an action 11 is already queued, so later keystrokes only refresh text.
  std::mutex mu;
  char* text = nullptr;
  uint64_t generation = 0;
  bool hasText = false;
  bool pending = false;
};

// A leaked static, so the controller's task can still lock it while static destructors run at
// exit.
Mailbox& mailbox() {
  // Never destroyed: the logic may take text while the process ends.
  static Mailbox* m = new Mailbox();
  return *m;
}

// Main-thread state, made with the panel on the first view.
struct PanelState {
  // Owned through panelState(); built by the first view and destroyed by ResetPostitState.
  sim::TextView text;
  bool pinned = false;
  uint64_t generation = 0;  // of the last view that replaced the text
  bool replacing = false;   // edits made by a replacing view are not reported
  bool reload = false;
  std::string status;
  std::string edited;
  std::string counter;
  // build sets both to "ink" under increased contrast. controls() reads them, so they must be set
  // before the controls are made.
  std::string line = "line";  // colour roles, ink with increased contrast
  std::string muted = "muted";
  // setFrame writes the defaults only once this is set. build sets it after the first placement,
  // so nothing is saved before the panel is placed.
  bool autosave = false;
  // The frame at mouse-down; each later drag phase applies its offset to this frame, not to the
  // current one.
  Rect dragStart;
};

// Null until the first view arrives.
std::unique_ptr<PanelState>& panelState() {
  static std::unique_ptr<PanelState> state;
  return state;
}

// Maps a colour role to the RGB triple written into the paper drawing's description; any other
// role falls back to the paper colour.
std::string rgb(const std::string& role) {
  if (role == "ink") return "47,42,18";
  if (role == "muted") return "120,106,42";
  if (role == "line") return "228,210,122";
  if (role == "accent") return "160,120,0";
  return "255,244,168";  // paper
}

// Each code point is 5.5 points wide, rounded up: "Reload" (6) gives 33 and "3,600 / 4,000" (13)
// gives ceil(71.5) = 72.
double fittingWidth(const std::string& text) {
  if (text.empty()) return 0;
  return std::ceil(static_cast<double>(base::utf8::RuneCount(text)) * kSmallFont / 2);
}

// At least one character per line and at least one line, so an empty status is still 14 high. A
// width of 241 fits floor(241 / 5.5) = 43 characters, so "Changed" takes one line.
double wrappedHeight(const std::string& text, double width) {
  const double perLine = std::max(1.0, std::floor(width / (kSmallFont / 2)));
  const double lines =
      std::max(1.0, std::ceil(static_cast<double>(base::utf8::RuneCount(text)) / perLine));
  return lines * kSmallLine;
}

// False when the panel has not been built yet.
bool visible() {
  std::optional<sim::AppWindow> w = Scene::Get().FindWindow(kPanel);
  return w && w->Visible;
}

// Queues the action with no text. When the menu action queue refuses it, the click becomes a beep
// and is not retried.
void pushOrBeep(int32_t action, uint64_t token) {
  if (!MenuActions().Push(action, token, nullptr)) Scene::Get().Record("beep");
}

// Makes the panel key and the text view first responder, so the person can keep typing after
// clicking a button.
void focus() {
  Scene::Get().MakeKey(kPanel);
  panelState()->text.FirstResponder = true;
}

// Asks the text view (the 4,000 limit, undo), then replaces; a refusal beeps.
bool guardedReplace(TextRange range, const std::u16string& text) {
  sim::TextView& view = panelState()->text;
  // A refusal leaves the text, the selection and undo untouched.
  if (!view.ShouldChangeText(range, text)) {
    Scene::Get().Record("beep");
    return false;
  }
  view.ReplaceCharacters(range, text);
  view.DidChangeText();
  // Resets the typing attributes so text typed right after the replaced range does not take on a
  // bold or hidden style.
  view.SetTypingAttributes(kRegular);
  return true;
}

// A null replacement (an attribute-only change) is always allowed. Otherwise the count after the
// change is the count, minus what the range removes, plus what is inserted. The change passes when
// that is at most 4,000 or no larger than now, so text that is already too long can still shrink.
// With 4,000 characters, replacing two with "xyz" gives 4,001 and is refused.
bool allowChange(TextRange range, const std::u16string* replacement) {
  if (replacement == nullptr) return true;
  const std::u16string& t = panelState()->text.String();
  const size_t count = sim::CodePoints(t);
  const size_t next = count -
                      sim::CodePoints(std::u16string_view(t).substr(range.Location, range.Length)) +
                      sim::CodePoints(*replacement);
  return next <= kMaxCodePoints || next <= count;
}

void editPath() {
  PanelState& s = *panelState();
  // Edits made by replaceText are the logic's own text and are not sent back.
  if (s.replacing) return;
  // A half of a surrogate pair (a key typed between the halves of an
  // emoji) has no UTF-8 form; it goes out as U+FFFD, so the note is never
  // taken for emptied.
  const std::string copy = sim::UTF8(s.text.String());
  // The heap copy crosses threads and stays in the mailbox until it is taken, where free releases
  // it.
  char* heap = strdup(copy.c_str());
  bool wasPending;
  {
    Mailbox& m = mailbox();
    std::lock_guard<std::mutex> lock(m.mu);
    // Any untaken earlier text is dropped: only the newest text matters.
    std::free(m.text);
    m.text = heap;
    // The generation of the last replacing view, so the logic can tell which text the edit was
    // made against.
    m.generation = s.generation;
    m.hasText = true;
    wasPending = m.pending;
    m.pending = true;
  }
  // Only the first edit after a take queues an action 11. Three keystrokes before the take give
  // one action and the newest text.
  if (!wasPending) PushRetried(11, 0);
}

// Sets the panel's frame; saved under the autosave name when save says so.
void setFrame(const Rect& frame, bool save);

// Moves the panel by the drag offset. Frames have Y growing upward, so a downward drag (positive
// dy) lowers Y.
void barDrag(sim::DragPhase phase, double dx, double dy) {
  PanelState& s = *panelState();
  if (phase == sim::DragPhase::Down) {
    s.dragStart = Scene::Get().FindWindow(kPanel)->Frame;
    return;
  }
  Rect frame = s.dragStart;
  frame.X += dx;
  frame.Y -= dy;
  // Only mouse-up writes the defaults, not every move.
  setFrame(frame, phase == sim::DragPhase::Up);
}

// Resizes from the bottom-right corner with the top edge fixed. Dragging a 340 x 290 frame by
// (-500, -500) clamps it to 240 x 200, with Y raised by 90 so the top stays where it was.
void gripDrag(sim::DragPhase phase, double dx, double dy) {
  PanelState& s = *panelState();
  if (phase == sim::DragPhase::Down) {
    s.dragStart = Scene::Get().FindWindow(kPanel)->Frame;
    return;
  }
  const Rect& start = s.dragStart;
  Rect frame = start;
  frame.Width = std::max(kMinWidth, start.Width + dx);
  frame.Height = std::max(kMinHeight, start.Height + dy);
  frame.Y = start.Y + start.Height - frame.Height;
  setFrame(frame, phase == sim::DragPhase::Up);
}

// Bounds-checked, so callers can probe S - 2 or E at the text's edges.
bool markerAt(const std::u16string& t, int64_t i) {
  return i >= 0 && i + 2 <= static_cast<int64_t>(t.size()) && t[i] == u'*' && t[i + 1] == u'*';
}

bool holdsMarker(std::u16string_view s) { return s.find(u"**") != std::u16string_view::npos; }

// The bold span (content start A, closing marker B) around the selection
// S..E on its line, walking from the line's first character.
bool spanAround(const std::u16string& t, int64_t S, int64_t E, int64_t* A, int64_t* B) {
  // Starts at the first character of the selection's line.
  const int64_t n = static_cast<int64_t>(t.size());
  int64_t i = 0;
  for (int64_t j = S - 1; j >= 0; --j) {
    if (t[j] == u'\n') {
      i = j + 1;
      break;
    }
  }
  int64_t open = -1;
  // Pairs markers left to right: the first opens, the next closes. A pair that closes before E is
  // dropped and the search goes on. It fails at a newline, or once an open span starts after S.
  // For "**abcde**" with S = 4 and E = 5, the marker at 0 gives open = 2, and the marker at 7 (at
  // or after 5) gives A = 2, B = 7.
  while (i + 1 < n) {
    if (t[i] == u'\n' || open > S) return false;
    if (!markerAt(t, i)) {
      ++i;
      continue;
    }
    if (open < 0) {
      open = i + 2;
    } else if (i >= E) {
      *A = open;
      *B = i;
      return true;
    } else {
      open = -1;
    }
    i += 2;
  }
  return false;
}

// Splits at newlines and wraps each non-empty line in "**", leaving empty lines bare. A one-line
// selection is always wrapped, so an empty caret selection becomes "****". "ab\n" becomes
// "**ab**\n".
std::u16string wrapLines(std::u16string_view selected, bool* oneLine) {
  std::vector<std::u16string_view> lines;
  size_t from = 0;
  for (;;) {
    const size_t lf = selected.find(u'\n', from);
    lines.push_back(selected.substr(from, lf == std::u16string_view::npos ? lf : lf - from));
    if (lf == std::u16string_view::npos) break;
    from = lf + 1;
  }
  *oneLine = lines.size() == 1;
  std::u16string out;
  for (size_t k = 0; k < lines.size(); ++k) {
    if (k > 0) out += u'\n';
    if (!lines[k].empty() || *oneLine) out += u"**" + std::u16string(lines[k]) + u"**";
  }
  return out;
}

// Runs on the main thread. It picks one of four cases: split a bold span, drop surrounding
// markers, strip the selection's own markers, or wrap. All but the caret case go through
// guardedReplace, so each is undoable and limited.
void bold() {
  sim::TextView& view = panelState()->text;
  const std::u16string t = view.String();
  const TextRange sel = view.Selection();
  const int64_t S = static_cast<int64_t>(sel.Location);
  const int64_t L = static_cast<int64_t>(sel.Length);
  const int64_t E = S + L;
  // A selection past the end of the text changes nothing.
  if (E > static_cast<int64_t>(t.size())) return;
  const std::u16string selected = t.substr(S, L);
  const bool oneLine = selected.find(u'\n') == std::u16string::npos;
  // plain: one line holding no marker. around: "**" sits right before and right after the
  // selection.
  const bool plain = oneLine && !holdsMarker(selected);
  const bool around = markerAt(t, S - 2) && markerAt(t, E);

  TextRange range;
  std::u16string replacement;
  TextRange next;
  int64_t A = 0, B = 0;
  // Case one: the selection lies inside a bold span and touches one of its ends without covering
  // it exactly. A caret there moves outside the markers: in "a**x**" at 4, B = 4, so the caret
  // goes to 6.
  if (plain && spanAround(t, S, E, &A, &B) && A < B && !around && (S == A || E == B)) {
    if (L == 0) {
      view.SetSelection({static_cast<size_t>(S == A ? A - 2 : B + 2), 0});
      focus();
      return;
    }
    // Re-wraps the parts of the span outside the selection. In "**abcde**", selecting "c" gives
    // "**ab**c**de**" with the selection moved to 6.
    if (A < S) replacement += u"**" + t.substr(A, S - A) + u"**";
    replacement += selected;
    if (E < B) replacement += u"**" + t.substr(E, B - E) + u"**";
    range = {static_cast<size_t>(A - 2), static_cast<size_t>(B + 2 - (A - 2))};
    next = {static_cast<size_t>(A < S ? S + 2 : S - 2), static_cast<size_t>(L)};
  } else if (plain && around) {
    range = {static_cast<size_t>(S - 2), static_cast<size_t>(L + 4)};
    replacement = selected;
    next = {static_cast<size_t>(S - 2), static_cast<size_t>(L)};
  } else if (oneLine && L > 3 && markerAt(t, S) && markerAt(t, E - 2) &&
             !holdsMarker(std::u16string_view(t).substr(S + 2, L - 4))) {
    range = sel;
    replacement = t.substr(S + 2, L - 4);
    next = {static_cast<size_t>(S), static_cast<size_t>(L - 4)};
  } else {
    bool single = false;
    replacement = wrapLines(selected, &single);
    range = sel;
    next = single ? TextRange{static_cast<size_t>(S + 2), static_cast<size_t>(L)}
                  : TextRange{static_cast<size_t>(S), replacement.size()};
  }
  // A refusal by the limit leaves the selection where it was.
  if (!guardedReplace(range, replacement)) return;
  view.SetSelection(next);
  focus();
}

// An empty note changes nothing and gets no focus.
void clear() {
  sim::TextView& view = panelState()->text;
  if (view.String().empty()) return;
  if (guardedReplace({0, view.String().size()}, u"")) focus();
}

sim::Control control(const std::string& name, const std::string& kind, const std::string& color) {
  sim::Control c;
  // IDs take the form "postit.<name>", as layout and the tests look them up.
  c.ID = std::string(kPanel) + "." + name;
  c.Kind = kind;
  c.Color = color;
  return c;
}

// The tooltip doubles as the accessibility description; the trigger kind is ignored.
sim::Control barButton(const char* name, const char* symbol, const char* tooltip,
                       std::function<void()> act) {
  sim::Control c = control(name, "button", panelState()->muted);
  c.Text = symbol;
  c.Tooltip = tooltip;
  c.Description = tooltip;
  c.Action = [act = std::move(act)](sim::Trigger) { act(); };
  return c;
}

sim::Control label(const char* name, const std::string& muted) {
  sim::Control c = control(name, "label", muted);
  c.Font = "system 11";
  return c;
}

// The hooks: the 4,000 limit on every change, editing notices that report only character changes
// to editPath, and typing attributes forced back to regular. The registration lets the person
// simulator find the view as "postit.text".
void setUpTextView(PanelState& s) {
  sim::TextView& v = s.text;
  v.ShouldChange = allowChange;
  v.DidProcessEditing = [](bool characters) {
    if (characters) editPath();
  };
  v.DidChange = [] { panelState()->text.SetTypingAttributes(kRegular); };
  v.ShouldChangeTypingAttributes = [](const sim::TextAttributes&) { return kRegular; };
  v.SetTypingAttributes(kRegular);
  sim::RegisterTextView(std::string(kPanel) + ".text", &v);
}

std::vector<sim::Control> controls(const PanelState& s) {
  sim::Control paper = control("paper", "drawing", s.line);
  paper.Text = "rounded rectangle of radius 8 inset 0.5 pt, filled paper " + rgb("paper") +
               ", stroked " + s.line + " " + rgb(s.line) + "; a 1-pt " + s.line +
               " line at y 31 from x 1 to W - 1";
  sim::Control bar = control("bar", "bar", "accent, ink");
  bar.Text = "Kiv :: Post-it";
  bar.Font = "semibold 13";
  bar.Drag = barDrag;
  sim::Control text = control("text", "text", "ink");
  text.Font = "system 15";
  text.Description = "Post-it";
  sim::Control status = label("status", s.muted);
  status.Wraps = true;
  sim::Control reload = control("reload", "button", "accent");
  reload.Text = "Reload";
  reload.Font = "semibold 11";
  reload.Tooltip = "Show the post-it as it is now; your text here is dropped";
  reload.Action = [](sim::Trigger) { pushOrBeep(16, 0); };
  sim::Control edited = label("edited", s.muted);
  edited.Truncates = true;
  sim::Control counter = label("counter", s.muted);
  counter.Truncates = true;
  sim::Control grip = control("grip", "grip", s.muted);
  grip.Text =
      "three 1-pt diagonal strokes at 4, 7 and 10 pt from the bottom-right corner, "
      "ending 3 pt from the edges";
  grip.Drag = gripDrag;
  // The buttons queue actions 15 (date), 12 (pin, with token 1 to pin and 0 to unpin, from the
  // current state) and 13 (close); reload queues 16. Bold and clear edit the text on the main
  // thread and reach the logic only as an ordinary edit.
  return {
      paper,
      bar,
      barButton("date", "calendar", "Date: insert the date and your name",
                [] { pushOrBeep(15, 0); }),
      barButton("bold", "bold", "Bold", bold),
      barButton("clear", "eraser", "Clear: empty the note (Undo brings it back)", clear),
      barButton("pin", "pin", "Keep on top", [] { pushOrBeep(12, panelState()->pinned ? 0 : 1); }),
      barButton("close", "xmark", "Close", [] { pushOrBeep(13, 0); }),
      text,
      status,
      reload,
      edited,
      counter,
      grip};
}

// Strict overlap; a rectangle with no width or height meets nothing.
bool meets(const Rect& a, const Rect& b) {
  return a.Width > 0 && a.Height > 0 && b.Width > 0 && b.Height > 0 && a.X < b.X + b.Width &&
         b.X < a.X + a.Width && a.Y < b.Y + b.Height && b.Y < a.Y + a.Height;
}

// Starts at 300 x 260, or the saved "X Y W H" when all four numbers parse. A frame below the
// minimum grows with its top kept: "100 300 200 100" becomes 240 x 200 at Y 200. The saved frame
// is kept only when its 20-point inset touches some screen's visible frame. Otherwise the panel
// goes 16 points in from the focused screen's top right, no larger than that screen: on 1440 x
// 875, a 320 x 280 frame lands at 1104, 579.
Rect placement() {
  Rect frame{0, 0, 300, 260};
  bool restored = false;
  if (std::optional<std::string> saved = sim::defaults::String(kFrameKey)) {
    Rect r;
    if (std::sscanf(saved->c_str(), "%lf %lf %lf %lf", &r.X, &r.Y, &r.Width, &r.Height) == 4) {
      frame = r;
      restored = true;
    }
  }
  if (frame.Width < kMinWidth || frame.Height < kMinHeight) {
    const double top = frame.Y + frame.Height;
    frame.Width = std::max(frame.Width, kMinWidth);
    frame.Height = std::max(frame.Height, kMinHeight);
    frame.Y = top - frame.Height;
  }
  const Rect inset{frame.X + 20, frame.Y + 20, frame.Width - 40, frame.Height - 40};
  bool onScreen = false;
  for (const sim::Screen& screen : Scene::Get().Screens()) {
    onScreen = onScreen || meets(inset, screen.VisibleFrame);
  }
  if (!restored || !onScreen) {
    const Rect v = Scene::Get().FocusedScreen().VisibleFrame;
    frame.Width = std::min(frame.Width, v.Width);
    frame.Height = std::min(frame.Height, v.Height);
    frame.X = v.X + v.Width - 16 - frame.Width;
    frame.Y = v.Y + v.Height - 16 - frame.Height;
  }
  return frame;
}

// The state must be installed before controls(), which reads its colour roles, and the window must
// exist before setFrame, whose layout finds controls in it.
void build() {
  auto state = std::make_unique<PanelState>();
  if (sim::State::Get().IncreaseContrast()) state->line = state->muted = "ink";
  panelState() = std::move(state);
  PanelState& s = *panelState();
  setUpTextView(s);
  sim::AppWindow panel;
  panel.ID = kPanel;
  panel.Title = "Kiv :: Post-it";
  panel.Frame = {0, 0, 300, 260};
  panel.Style = {"nonactivating", "resizable", "buffered", "becomesKeyOnlyIfNeeded"};
  panel.Behaviour = {"canJoinAllSpaces", "fullScreenAuxiliary"};
  panel.HidesOnDeactivate = false;
  panel.ReleasedWhenClosed = false;
  panel.CanBecomeKey = true;
  panel.FlippedContent = true;
  panel.Opaque = false;
  panel.Alpha = 0.97;
  panel.Shadow = true;
  panel.MinWidth = kMinWidth;
  panel.MinHeight = kMinHeight;
  panel.Appearance = "aqua";
  panel.Controls = controls(s);
  Scene::Get().PutWindow(std::move(panel));
  setFrame(placement(), false);
  s.autosave = true;
  // Saves the placed frame right away, so a frame that was corrected or moved on screen replaces
  // the stored one.
  setFrame(Scene::Get().FindWindow(kPanel)->Frame, true);
}

// Frames in the flipped content view of width W and height H.
void layout() {
  // Rows stack upward from 4 points above the bottom: the edited/counter row (15 high), then the
  // status row (its wrapped height plus a 2-point gap). The text fills from below the 34-point bar
  // down to 2 points above the lowest row. At 300 x 260 with every row, the counter sits at y 241
  // and the status at 225, so the text is 189 high.
  const PanelState& s = *panelState();
  Scene::Get().Change(kPanel, [&](sim::AppWindow& panel) {
    const double W = panel.Frame.Width;
    const double H = panel.Frame.Height;
    auto at = [&](const char* name) { return panel.Find(std::string(kPanel) + "." + name); };
    at("paper")->Frame = {0, 0, W, H};
    at("bar")->Frame = {0, 0, W, 32};
    const char* buttons[] = {"date", "bold", "clear", "pin", "close"};
    // Five 24-point buttons on a 26-point pitch, the last ending 6 points from the right edge:
    // date at W - 136, close at W - 32.
    for (int i = 0; i < 5; ++i) at(buttons[i])->Frame = {W - 6 - (5 - i) * 26.0, 4, 24, 24};
    at("grip")->Frame = {W - 16, H - 16, 14, 14};

    double bottom = H - 4;
    const bool info = !s.edited.empty() || !s.counter.empty();
    sim::Control* edited = at("edited");
    sim::Control* counter = at("counter");
    // Both rows show together. An empty counter has width 0 and gives edited the whole row.
    edited->Hidden = counter->Hidden = !info;
    if (info) {
      const double c = fittingWidth(s.counter);
      bottom -= 15;
      counter->Frame = {W - 18 - c, bottom, c, 15};
      edited->Frame = {10, bottom, std::max(0.0, W - 34 - c), 15};
    }
    sim::Control* status = at("status");
    sim::Control* reload = at("reload");
    status->Hidden = s.status.empty();
    // Reload never shows without a status line to explain it.
    reload->Hidden = status->Hidden || !s.reload;
    if (!status->Hidden) {
      const double r = fittingWidth(reload->Text);
      const double width = W - 20 - (reload->Hidden ? 0 : r + 6);
      const double height = wrappedHeight(s.status, width);
      bottom -= 2 + height;
      status->Frame = {10, bottom, width, height};
      reload->Frame = {W - 10 - r, bottom - 1, r, 17};
    }
    // Keeps a bottom margin when no row is shown.
    if (!info && status->Hidden) bottom -= 14;
    at("text")->Frame = {5, 34, W - 15, std::max(0.0, bottom - 2 - 34)};
  });
}

// The frame change comes first, since layout reads the new width and height.
void setFrame(const Rect& frame, bool save) {
  Scene::Get().Change(kPanel, [&](sim::AppWindow& panel) { panel.Frame = frame; });
  layout();
  if (save && panelState()->autosave) {
    (void)sim::defaults::SetString(
        kFrameKey, fmt::format("{} {} {} {}", frame.X, frame.Y, frame.Width, frame.Height));
  }
}

// Skipped while the person is composing (marked text), so the input method's styling is not
// overwritten. All text is reset to regular before the spans are applied. Ranges past the end are
// ignored, and marks go after bold, so a range in both ends up hidden.
void applyMarkup(const View& v) {
  sim::TextView& view = panelState()->text;
  if (view.HasMarkedText()) return;
  const size_t n = view.String().size();
  view.BeginEditing();
  view.SetAttributes({0, n}, kRegular);
  for (const TextRange& r : v.bold) {
    if (r.End() <= n) view.SetAttributes(r, kBold);
  }
  for (const TextRange& r : v.marks) {
    if (r.End() <= n) view.SetAttributes(r, kHidden);
  }
  view.EndEditing();
  view.SetTypingAttributes(kRegular);
}

// Skipped entirely while typed text is untaken; the logic takes it and answers with a view of its
// own.
void replaceText(const View& v) {
  {
    Mailbox& m = mailbox();
    std::lock_guard<std::mutex> lock(m.mu);
    // The logic answers typed text it has not taken with a view of its own.
    if (m.hasText) return;
  }
  PanelState& s = *panelState();
  const TextRange sel = s.text.Selection();
  // The flag keeps SetString from being reported through editPath as typing.
  s.replacing = true;
  s.text.SetString(sim::UTF16(v.text));
  s.replacing = false;
  s.text.SetSelection(sel);  // limited to the new text
  // Undo is cleared because the old edits no longer fit the new text.
  s.text.RemoveAllUndo();
  // Later typed text reports this generation.
  s.generation = v.generation;
}

// The first view builds the panel, shown or not.
void apply(const View& v) {
  if (!panelState()) build();
  PanelState& s = *panelState();
  if (v.replace) replaceText(v);
  std::string shown;
  // Spans apply only when the panel holds exactly the view's text. A skipped replacement or a text
  // that changed since leaves the old markup, since the spans would not fit it.
  if (s.text.UTF8(&shown) && shown == v.text) applyMarkup(v);
  s.status = v.status;
  s.reload = v.reload;
  s.edited = v.edited;
  s.counter = v.counter;
  s.pinned = v.pinned;
  Scene::Get().Change(kPanel, [&](sim::AppWindow& panel) {
    panel.Find("postit.status")->Text = v.status;
    panel.Find("postit.edited")->Text = v.edited;
    panel.Find("postit.edited")->Tooltip = v.edited;
    panel.Find("postit.counter")->Text = v.counter;
    // A pinned panel floats above other windows at level 3; unpinned it returns to level 0.
    panel.Level = v.pinned ? 3 : 0;
    panel.Floating = v.pinned;
    sim::Control* pin = panel.Find("postit.pin");
    pin->Text = v.pinned ? "pin.fill" : "pin";
    pin->Description = v.pinned ? "Pinned: on top" : "Keep on top";
    pin->Color = v.pinned ? "accent" : s.muted;
    pin->Tooltip = v.pinned ? "Pinned: stays on top. Click to unpin." : "Keep on top";
  });
  layout();
  if (!v.shown) {
    if (visible()) Scene::Get().OrderOut(kPanel);
  } else if (!visible()) {
    Scene::Get().OrderFront(kPanel, false);
  }
}

// Does nothing when the panel is missing or hidden. A selection past the end is moved to the end,
// and the caret ends after the inserted text.
void insert(const std::string& text) {
  if (!panelState() || !visible()) return;
  sim::TextView& view = panelState()->text;
  TextRange range = view.Selection();
  if (range.Location > view.String().size()) range = {view.String().size(), 0};
  const std::u16string u = sim::UTF16(text);
  if (!guardedReplace(range, u)) return;
  view.SetSelection({range.Location + u.size(), 0});
  focus();
}

// Turns count (start, end) pairs into (location, length); (2, 4) becomes (2, 2). Null pairs give
// none, and negative, empty or reversed pairs are dropped.
std::vector<TextRange> ranges(const int32_t* pairs, int32_t count) {
  std::vector<TextRange> out;
  for (int32_t i = 0; pairs != nullptr && i < count; ++i) {
    const int32_t start = pairs[2 * i];
    const int32_t end = pairs[2 * i + 1];
    if (start >= 0 && start < end) {
      out.push_back({static_cast<size_t>(start), static_cast<size_t>(end - start)});
    }
  }
  return out;
}

}  // namespace

// Unregisters first, since the registry holds a pointer into the state that reset destroys. It
// also frees untaken text, so the next panel starts with an empty mailbox.
void ResetPostitState() {
  sim::UnregisterTextView(std::string(kPanel) + ".text");
  panelState().reset();
  Mailbox& m = mailbox();
  std::lock_guard<std::mutex> lock(m.mu);
  std::free(m.text);
  m.text = nullptr;
  m.generation = 0;
  m.hasText = m.pending = false;
}

}  // namespace kiv::agentui::headless

using kiv::agentui::headless::Text;

// Copies every string into a View on the calling thread, so the record may go away as soon as this
// returns; the panel is changed only on the main queue.
extern "C" void kiv_postit_update(const kiv_postit_view* record) {
  kiv::agentui::headless::View v;
  v.text = Text(record->text);
  v.replace = record->replace != 0;
  v.generation = record->generation;
  v.bold = kiv::agentui::headless::ranges(record->bold, record->boldCount);
  v.marks = kiv::agentui::headless::ranges(record->marks, record->markCount);
  v.status = Text(record->status);
  v.reload = record->reload != 0;
  v.edited = Text(record->edited);
  v.counter = Text(record->counter);
  v.pinned = record->pinned != 0;
  v.shown = record->shown != 0;
  kiv::sim::MainQueue::Get().Post([v = std::move(v)] { kiv::agentui::headless::apply(v); });
}

extern "C" void kiv_postit_insert(const char* text) {
  // The text is copied before posting, for the same reason.
  kiv::sim::MainQueue::Get().Post([t = Text(text)] { kiv::agentui::headless::insert(t); });
}

// Any thread. Hands over the heap text, which the caller frees, or null when there is none;
// generation is written either way. Clearing pending lets the next keystroke queue a new action
// 11, and clearing hasText lets replacing views apply again.
extern "C" char* kiv_postit_take_text(uint64_t* generation) {
  kiv::agentui::headless::Mailbox& m = kiv::agentui::headless::mailbox();
  std::lock_guard<std::mutex> lock(m.mu);
  char* text = m.text;
  *generation = m.generation;
  m.text = nullptr;
  m.hasText = m.pending = false;
  return text;
}

extern "C" char* kiv_postit_user(void) {
  struct passwd pw;
  struct passwd* found = nullptr;
  // sysconf reports no limit as -1, in which case 16 KB is used.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  std::string name;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    name = Text(found->pw_name);
  }
  // An empty name when the lookup fails. The caller frees the copy.
  return strdup(name.c_str());
}

extern "C" void kiv_postit_beep(void) {
  // Recorded on the main queue, like the panel's own beeps.
  kiv::sim::MainQueue::Get().Post([] { kiv::sim::Scene::Get().Record("beep"); });
}
