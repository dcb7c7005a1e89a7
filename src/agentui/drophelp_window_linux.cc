// The headless Drophelp window: the application, its window, status item and
// icons live in the simulated scene; the controls push onto the Drophelp
// action queue and never call the logic.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agentui/drophelp.h"
#include "agentui/drophelp_headless_linux.h"
#include "agentui/drophelp_ring.h"
#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "sim/main_queue.h"
#include "sim/pasteboard.h"
#include "sim/scene.h"
#include "sim/state.h"

namespace kiv::agentui::headless {
namespace {

using sim::Control;
using sim::MainQueue;
using sim::Rect;
using sim::Scene;

// App name used for the title, menus, icons and tooltip.
constexpr char kAppName[] = "Kiv Remote Drophelp";
constexpr char kConnecting[] = "Connecting to the support server…";
constexpr char kGettingID[] = "Getting the Kiv ID…";
// Delay between retries of an end push that the full queue refused.
constexpr auto kEndRetry = std::chrono::milliseconds(100);
// How long the Copy button reads "Copied" after a copy.
constexpr auto kCopiedFor = std::chrono::seconds(2);
// Window level while a question is shown.
constexpr int kFloatingLevel = 3;

// Layout metrics in points. The column is the content width minus both side margins: 368 - 2 ×
// 22.4 = 323.2.
constexpr double kContentWidth = 368;
constexpr double kLeft = 22.4;
constexpr double kTop = 20.8;
constexpr double kBottom = 17.6;
constexpr double kColumn = 323.2;
constexpr double kSpacing = 6.4;

// What any thread may read: the records and URLs handed over.
struct Handed {
  // Guards records and urls. kiv_dh_update appends from any thread, and tests read through
  // DrophelpRecords.
  std::mutex mu;
  std::vector<DrophelpRecord> records;
  std::vector<std::string> urls;
};

Handed& handed() {
  // Allocated once and never destroyed, so the mutex stays usable even during static destruction.
  static Handed* h = new Handed();
  return *h;
}

// Main-thread state.
struct DrophelpState {
  // The window and status item are built lazily by the first apply.
  bool built = false;
  bool contrast = false;
  std::string title = kAppName;
  std::vector<uint8_t> logo;
  int logoWidth = 0;
  int logoHeight = 0;
  // Ids of the shown question and session, 0 when there is none. The window's buttons push these,
  // not ids from their own layout.
  uint64_t question = 0;  // the ids the buttons push
  uint64_t session = 0;
  // The ID that Copy puts on the pasteboard; empty means nothing to copy.
  std::string shownID;
  // Whether the status icon shows the session look, so the image is replaced only when that
  // changes.
  bool coloredIcon = false;
  // Counts copies, so a delayed revert can tell whether a newer copy happened since.
  uint64_t copies = 0;
  // Set by the first end request; later ones are dropped.
  bool endAsked = false;
};

DrophelpState& dhState() {
  // Touched only on the main thread, so it takes no lock.
  static DrophelpState state;
  return state;
}

// Converts the C state into a record, turning char fields into strings and nonzero flags into
// true.
DrophelpRecord copy(const kiv_dh_state& s) {
  DrophelpRecord r;
  r.KivID = Text(s.kiv_id);
  r.State = Text(s.state);
  r.Server = Text(s.server);
  r.RelayConnected = s.relay_connected != 0;
  r.Problem = Text(s.problem);
  r.Request = s.request;
  r.Ask = Text(s.ask);
  r.AskDetail = Text(s.ask_detail);
  r.Session = s.session;
  r.Connected = Text(s.connected);
  r.SessionDetail = Text(s.session_detail);
  r.Mode = Text(s.mode);
  r.ViewOnly = s.view_only != 0;
  r.Screen = s.screen;
  r.Accessibility = s.accessibility;
  r.CanReopen = s.can_reopen != 0;
  return r;
}

// What the workspace would report for increased contrast.
bool& contrastKnob() {
  // Read only in build, so a change shows from the next build. ResetDrophelpState turns it off.
  static bool on = false;
  return on;
}

// Colour roles of the window's palette.
std::string secondary() { return dhState().contrast ? "text" : "secondary"; }
// Under increased contrast, both secondary text and borders use the text colour.
std::string border() { return dhState().contrast ? "text" : "border"; }

// The product mark, in words: straight strokes of the mark colour inside
// the square.
constexpr char kMark[] = "K mark of straight strokes";

// Describes the Dock icon in words at the given size; for 256 it starts "256x256 px".
sim::Icon appIcon(int size) {
  const std::string s = std::to_string(size);
  return {kAppName, false,
          s + "x" + s + " px; rounded rectangle inset 3%, radius 20%, filled sRGB 20,36,55; " +
              kMark + " in sRGB 55,138,221"};
}

// The session icon is drawn in colour. The idle icon is black with the mark cut out, and its flag
// is set where the session icon's is not.
sim::Icon statusIcon(bool session) {
  constexpr char kSquare[] = "18x18 pt; rounded square at (1.5, 1.5), 15 x 15, radius 4";
  if (session) {
    return {"Kiv Remote Drophelp: supporter connected", false,
            std::string(kSquare) + " filled sRGB 20,36,55; " + kMark + " in sRGB 55,138,221"};
  }
  return {kAppName, true, std::string(kSquare) + " filled black; " + kMark + " cut out"};
}

// Pushes a control's action; a refusal of the full queue drops the click.
void pushClick(int32_t action, uint64_t id) { DrophelpActionQueue().Push(action, id); }

// The end action is queued once per process; a refused push is tried again
// every 100 ms until the queue takes it, so the end is never lost.
void pushEnd(uint64_t why) {
  // Push returns false while the ring is full. The retry is posted to the main queue rather than
  // looped, so the queue keeps running meanwhile.
  if (DrophelpActionQueue().Push(kDrophelpEnd, why)) return;
  MainQueue::Get().PostAfter(kEndRetry, [why] { pushEnd(why); });
}

void askEnd(uint64_t why) {
  // The window's close (1), the Quit request (2) and End Drophelp (3) all come here. Only the
  // first pushes, so its reason is the one logged.
  if (dhState().endAsked) return;
  dhState().endAsked = true;
  pushEnd(why);
}

// Un-miniaturises, activates, makes key and brings to the front.
void showWindow() {
  // Deminiaturises first, so the window can come to the front and become key.
  Scene::Get().Deminiaturize(kDrophelpWindow);
  Scene::Get().OrderFront(kDrophelpWindow, true);
  Scene::Get().MakeKey(kDrophelpWindow);
}

void copyID() {
  DrophelpState& s = dhState();
  // Before the ID is known there is nothing to copy.
  if (s.shownID.empty()) return;
  sim::Pasteboard::General().ClearContents();
  // If the pasteboard refuses the string, the label stays "Copy".
  if (!sim::Pasteboard::General().SetString(s.shownID)) return;
  // A copy at 0 s and another at 1 s: the first revert sees a newer count and does nothing, so
  // "Copied" stays until 3 s.
  const uint64_t copies = ++s.copies;
  Scene::Get().Change(kDrophelpWindow, [](sim::AppWindow& w) {
    if (Control* c = w.Find("drophelp.copy")) c->Text = "Copied";
  });
  MainQueue::Get().PostAfter(kCopiedFor, [copies] {
    if (dhState().copies != copies) return;
    Scene::Get().Change(kDrophelpWindow, [](sim::AppWindow& w) {
      if (Control* c = w.Find("drophelp.copy")) c->Text = "Copy";
    });
  });
}

// Heights of text lines, by font size.
double lineHeight(double size) { return std::ceil(size * 1.25); }

// The height a wrapping label needs at width: a rough average glyph width
// of half the font size, at least one line, and one more per line break.
double wrappedHeight(const std::string& text, double size, double width) {
  // Counts lines per paragraph split at '\n', at least one each. The idle note's 24 and 40
  // characters at size 12 and width 323.2 give 1 + 1 lines, 2 × 15 = 30. The count uses bytes, so
  // a multi-byte character such as '…' counts as several.
  double lines = 0;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    const size_t chars = (end == std::string::npos ? text.size() : end) - start;
    lines += std::max(1.0, std::ceil(static_cast<double>(chars) * size * 0.5 / width));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines * lineHeight(size);
}

// A control placed in a row: x from the content's left (negative: centred)
// and y from the row's top (negative: centred in the row).
struct Item {
  // x and y of -1 mean centred; they are offsets, not frame origins.
  Control control;
  double width = kColumn;
  double height = 0;
  double x = -1;
  double y = -1;
  bool visible = true;
};

// One line of the window's vertical stack, with the space after it; a row
// takes its tallest visible item's height, and a row without a visible item
// takes no space at all.
struct Row {
  std::vector<Item> items;
  // Space below the row; the last shown row's spacing is not added.
  double after = kSpacing;
  bool visible = true;
};

// Every id gets the "drophelp." prefix that Find looks up, e.g. "drophelp.copy".
Control control(const std::string& name, const char* kind, std::string text, std::string font,
                std::string color) {
  Control c;
  c.ID = "drophelp." + name;
  c.Kind = kind;
  c.Text = std::move(text);
  c.Font = std::move(font);
  c.Color = std::move(color);
  return c;
}

// A one-line label truncates and is one line high. A wrapping label takes the estimated height at
// its width.
Item label(const std::string& name, std::string text, std::string font, double size,
           std::string color, bool oneLine, double width = kColumn) {
  Item item;
  item.width = width;
  item.height = oneLine ? lineHeight(size) : wrappedHeight(text, size, width);
  item.control = control(name, "label", std::move(text), std::move(font), std::move(color));
  item.control.Truncates = oneLine;
  item.control.Wraps = !oneLine;
  return item;
}

// A button's look by kind (0 neutral, 1 accent, 2 link) while not pressed.
std::string buttonLook(int kind, bool enabled) {
  if (kind == 1) {
    return enabled ? "fill accent, stroke accent, title windowBackground"
                   : "fill " + border() + ", stroke " + border() + ", title " + secondary();
  }
  if (kind == 2)
    return "no fill, no stroke, title " + (enabled ? std::string("accent") : secondary());
  return "fill panelBackground, stroke " + border() + ", title " +
         (enabled ? std::string("text") : secondary());
}

// The trigger is ignored; the click runs onClick, which was moved into the action.
Item button(const std::string& name, std::string title, int kind, double width, double height,
            std::string font, bool enabled, std::function<void()> onClick) {
  Item item;
  item.width = width;
  item.height = height;
  item.control =
      control(name, "button", std::move(title), std::move(font), buttonLook(kind, enabled));
  item.control.Enabled = enabled;
  item.control.Action = [onClick = std::move(onClick)](sim::Trigger) { onClick(); };
  return item;
}

Row row(std::vector<Item> items, double after, bool visible = true) {
  return {std::move(items), after, visible};
}

// With no question shown, a click pushes nothing.
void pushQuestion(int32_t action) {
  if (dhState().question != 0) pushClick(action, dhState().question);
}

void pushSession(int32_t action) {
  if (dhState().session != 0) pushClick(action, dhState().session);
}

struct PermissionTexts {
  const char* name;
  const char* allowed;
  const char* notAllowed;
};

constexpr PermissionTexts kScreenTexts{"Screen Recording", "allowed",
                                       "not allowed — your supporter cannot see the screen"};
constexpr PermissionTexts kAccessTexts{"Accessibility",
                                       "allowed (used only after you allow control)",
                                       "not allowed — needed only if you allow control"};
constexpr char kScreenHelp[] =
    "Your supporter needs this to see the screen. In System Settings, switch on Kiv Remote "
    "Drophelp under Screen & System Audio Recording, then reopen Drophelp. Your ID stays the same.";
constexpr char kAccessHelp[] =
    "In System Settings > Privacy & Security, scroll down on the right to Device Control and Data "
    "Access (Accessibility on older macOS) and switch on Kiv Remote Drophelp. Not in the list? Add "
    "it with + from Applications.";
constexpr char kIdleNote[] = "You will be asked first,\nno one can connect without your consent.";
constexpr char kQuestionPrompt[] =
    "Let them see this Mac, or see and control it? Nothing happens until you choose.";
constexpr char kClosingNote[] =
    "Closing Drophelp ends the session and disconnects from the support server. Your supporter "
    "cannot see passwords you type into macOS prompts, the login window or the lock screen, and "
    "cannot answer them.";

// A permission row: icon, label and "Open Settings…", side by side.
Row permissionRow(const std::string& name, const PermissionTexts& t, int32_t value, int32_t action,
                  double after) {
  // A value of 1 means allowed and 0 not allowed; any other value reads "checking…" with a
  // question mark. "Open Settings…" shows only for 0.
  std::string symbol = "questionmark.circle", tint = secondary();
  std::string text = std::string(t.name) + ": checking…";
  if (value == 1) {
    symbol = "checkmark.circle.fill";
    tint = "accent";
    text = std::string(t.name) + ": " + t.allowed;
  } else if (value == 0) {
    symbol = "exclamationmark.triangle.fill";
    tint = "systemOrange";
    text = std::string(t.name) + ": " + t.notAllowed;
  }
  Item icon;
  icon.control = control(name + "Icon", "image", symbol, "", tint);
  icon.width = icon.height = 12.8;
  icon.x = kLeft;
  Item labelItem = label(name, text, "small 10.4", 10.4, "text", false, 211.2);
  // The label starts at 22.4 + 12.8 + 6.4 = 41.6. The button starts at 41.6 + 211.2 + 6.4 = 259.2
  // and ends at 345.6, the column's right edge (22.4 + 323.2).
  labelItem.x = kLeft + 12.8 + 6.4;
  Item settings = button(name + "Settings", "Open Settings…", 2, 86.4, 17.6, "small 10.4", true,
                         [action] { pushClick(action, 0); });
  settings.x = labelItem.x + 211.2 + 6.4;
  settings.visible = value == 0;
  return row({icon, labelItem, settings}, after);
}

// Pins an item to the left margin instead of centring it.
Item leading(Item item) {
  item.x = kLeft;
  return item;
}

// The items of the window, top to bottom, for a record.
std::vector<Row> stack(const DrophelpRecord& r) {
  // Builds every row for each record; visibility flags, not omission, decide what layout places.
  const DrophelpState& s = dhState();
  std::vector<Row> rows;
  Item logo;
  // Logo pixels are drawn at half size, so a 371-pixel-wide logo is 185.5 points wide. Without a
  // logo, a 44.8-point square stands in.
  if (!s.logo.empty()) {
    logo.control = control("logo", "image", "Zav::Lab", "", "");
    logo.width = s.logoWidth / 2.0;
    logo.height = s.logoHeight / 2.0;
  } else {
    logo.control = control("logo", "image", kAppName, "", "");
    logo.width = logo.height = 44.8;
  }
  rows.push_back(row({logo}, 11.2));
  rows.push_back(row({label("title", kAppName, "bold 17.6", 17.6, "text", true)}, 12.8));
  rows.push_back(
      row({label("prompt", "Tell your support the Kiv ID:", "body 12", 12, "text", true)}, 6.4));

  // The ID box: a panel holding the ID and "Copy".
  const bool known = !r.KivID.empty();
  Item id = known ? label("id", r.KivID, "bold 45.6 monospaced-digits", 45.6, "text", true, 310.4)
                  : label("id", kGettingID, "body 12", 12, secondary(), true, 310.4);
  // The bold ID's line height of 57 exceeds the 54.4 floor, while the 15-high "Getting the Kiv
  // ID…" label is raised to 54.4.
  id.height = std::max(id.height, 54.4);
  id.y = 9.6;
  Item copyButton = button("copy", "Copy", 1, 89.6, 27.2, "semibold 12", known, [] { copyID(); });
  // With a known ID: Copy sits 9.6 + 57 + 4.8 = 71.4 below the row top, and the panel is 71.4 +
  // 27.2 + 11.2 = 109.8 high. The panel, drawn first, is the row's tallest item.
  copyButton.y = 9.6 + id.height + 4.8;
  Item panel;
  panel.control = control("idBox", "panel", "", "", "panelBackground, border " + border());
  panel.height = copyButton.y + 27.2 + 11.2;
  panel.y = 0;
  rows.push_back(row({panel, id, copyButton}, 14.4));

  // The relay line, and the problem line under it.
  std::string relayText = r.State, relayColor = secondary(), problem;
  if (!r.Server.empty()) {
    if (r.RelayConnected) {
      relayText = "● Connected to " + r.Server;
      relayColor = "accent";
    } else if (!r.Problem.empty()) {
      relayText = "● Cannot reach " + r.Server + " · trying again";
      relayColor = "problem";
      problem = r.Problem;
    } else {
      relayText = "● Connecting to " + r.Server + "…";
    }
    // The relay line hides the state sentence; one that says more than
    // "connecting" (the relay admin's end) shows beneath it instead.
    if (problem.empty() && r.State != kConnecting) problem = r.State;
  }
  rows.push_back(row({label("relay", relayText, "semibold 12", 12, relayColor, true)},
                     problem.empty() ? 14.4 : 1.6));
  rows.push_back(row({label("problem", problem, "small 10.4", 10.4, secondary(), true)}, 14.4,
                     !problem.empty()));

  // A question hides the session lines even while a session exists. The idle note shows only when
  // there is neither.
  const bool question = r.Request != 0;
  const bool session = r.Session != 0 && !question;
  rows.push_back(row({label("idle", kIdleNote, "body 12", 12, secondary(), false)}, 19.2,
                     !question && r.Session == 0));

  rows.push_back(row({label("ask", r.Ask, "semibold 14.4", 14.4, "text", false)}, 4.8, question));
  rows.push_back(row({label("askDetail", r.AskDetail, "body 12", 12, secondary(), true)}, 4.8,
                     question && !r.AskDetail.empty()));
  rows.push_back(
      row({label("askPrompt", kQuestionPrompt, "body 12", 12, "text", false)}, 11.2, question));
  Item deny = button("deny", "Deny", 0, 101.33, 35.2, "semibold 12", true,
                     [] { pushQuestion(kDrophelpDeny); });
  deny.control.KeyEquivalent = "\x1b";
  Item view = button("view", "Allow view", 0, 101.33, 35.2, "semibold 12", true,
                     [] { pushQuestion(kDrophelpView); });
  Item allow = button("control", "Allow control", 0, 101.33, 35.2, "semibold 12", true,
                      [] { pushQuestion(kDrophelpControl); });
  // Three 101.33-wide buttons with two 9.6 gaps take 323.19, so they start at (368 - 323.19) / 2 ≈
  // 22.4.
  const double rowLeft = (kContentWidth - (3 * 101.33 + 2 * 9.6)) / 2;
  deny.x = rowLeft;
  view.x = rowLeft + 101.33 + 9.6;
  allow.x = rowLeft + 2 * (101.33 + 9.6);
  rows.push_back(row({deny, view, allow}, 19.2, question));

  rows.push_back(
      row({label("session", r.Connected, "semibold 14.4", 14.4, "text", false)}, 3.2, session));
  rows.push_back(row({label("sessionDetail", r.SessionDetail, "body 12", 12, secondary(), true)},
                     3.2, session && !r.SessionDetail.empty()));
  rows.push_back(row({label("mode", r.Mode, "body 12", 12, "text", true)}, 17.6, session));
  // (323.2 - 9.6) / 2 = 156.8 per button while view-only. Otherwise End session alone spans the
  // full column.
  const double half = (kColumn - 9.6) / 2;
  Item grant = button("grant", "Allow control", 0, half, 40, "semibold 13.6", true,
                      [] { pushSession(kDrophelpGrant); });
  grant.x = kLeft;
  grant.visible = r.ViewOnly;
  Item endSession = button("endSession", "End session", 1, r.ViewOnly ? half : kColumn, 40,
                           "semibold 13.6", true, [] { pushSession(kDrophelpEndSession); });
  endSession.x = r.ViewOnly ? kLeft + half + 9.6 : kLeft;
  rows.push_back(row({grant, endSession}, 19.2, session));

  Item separator;
  separator.control = control("separator", "separator", "", "", border());
  separator.height = 1;
  rows.push_back(row({separator}, 6.4));

  // Reopen shows only while screen recording is not allowed and a reopen action is set.
  const bool reopen = r.Screen == 0 && r.CanReopen;
  const bool accessHelp = r.Accessibility == 0;
  rows.push_back(row(
      {leading(label("permissions", "Permissions on this Mac", "semibold 12", 12, "text", true))},
      6.4));
  rows.push_back(permissionRow("screen", kScreenTexts, r.Screen, kDrophelpAskScreen, 6.4));
  rows.push_back(
      row({leading(label("screenHelp", kScreenHelp, "small 10.4", 10.4, secondary(), false))}, 6.4,
          r.Screen == 0));
  Item reopenButton = leading(button("reopen", "Reopen Drophelp", 0, 160, 27.2, "semibold 12", true,
                                     [] { pushClick(kDrophelpReopen, 0); }));
  rows.push_back(row({reopenButton}, 6.4, reopen));
  rows.push_back(permissionRow("access", kAccessTexts, r.Accessibility, kDrophelpAskAccess,
                               accessHelp ? 6.4 : 12.8));
  rows.push_back(
      row({leading(label("accessHelp", kAccessHelp, "small 10.4", 10.4, secondary(), false))}, 12.8,
          accessHelp));

  rows.push_back(
      row({label("closing", kClosingNote, "small 10.4", 10.4, secondary(), false)}, 11.2));
  // The same reason as the status menu's End Drophelp; as the last row it needs no space after it.
  rows.push_back(row(
      {button("end", "End Drophelp", 0, 160, 27.2, "semibold 12", true, [] { askEnd(3); })}, 0));
  return rows;
}

// Hidden items do not count, so a row whose items are all hidden is 0 high.
double rowHeight(const Row& r) {
  double h = 0;
  for (const Item& i : r.items) {
    if (i.visible) h = std::max(h, i.height);
  }
  return h;
}

bool shows(const Row& r) {
  return r.visible &&
         std::any_of(r.items.begin(), r.items.end(), [](const Item& i) { return i.visible; });
}

// Places the rows from the content's top; y grows upwards from its bottom.
// Returns the controls and the content's fitting height.
std::pair<std::vector<Control>, double> layout(const std::vector<Row>& rows) {
  // The first pass sums the shown rows' heights and the spacing between them, plus both margins.
  // The second pass places the rows downward from the top in y-up coordinates.
  std::vector<const Row*> shown;
  for (const Row& r : rows) {
    if (shows(r)) shown.push_back(&r);
  }
  double height = kTop + kBottom;
  for (size_t i = 0; i < shown.size(); ++i) {
    height += rowHeight(*shown[i]) + (i + 1 < shown.size() ? shown[i]->after : 0);
  }
  std::vector<Control> controls;
  double top = height - kTop;
  for (const Row* r : shown) {
    const double h = rowHeight(*r);
    for (const Item& i : r->items) {
      if (!i.visible) continue;
      // A centred item of width 323.2 lands at (368 - 323.2) / 2 = 22.4, the left margin.
      const double x = i.x >= 0 ? i.x : (kContentWidth - i.width) / 2;
      // A fixed y is measured down from the row top. Otherwise the item's centre meets the row's:
      // a 15-high label in a 35.2-high row gets y = top - 25.1.
      const double y = i.y >= 0 ? top - i.y - i.height : top - (h + i.height) / 2;
      Control c = i.control;
      c.Frame = {x, y, i.width, i.height};
      controls.push_back(std::move(c));
    }
    top -= h + r->after;
  }
  return {std::move(controls), height};
}

// The status menu's lines; "End session" only while there is a session.
std::vector<sim::MenuLine> statusMenu(const DrophelpRecord& r) {
  // Each rebuild gives the lines fresh ids from the scene.
  auto line = [](std::string title, std::string selector, std::function<void()> action) {
    sim::MenuLine l;
    l.ID = Scene::Get().NewLineID();
    l.Title = std::move(title);
    l.Selector = std::move(selector);
    l.Action = std::move(action);
    return l;
  };
  std::vector<sim::MenuLine> menu;
  sim::MenuLine id = line(r.KivID.empty() ? kGettingID : "Kiv ID " + r.KivID, "", {});
  // The ID line is informational and cannot be chosen.
  id.Enabled = false;
  menu.push_back(std::move(id));
  menu.push_back(line("Show Drophelp", "showWindow:", [] { showWindow(); }));
  if (r.Session != 0) {
    menu.push_back(line("End session", "end:", [] { pushSession(kDrophelpEndSession); }));
  }
  sim::MenuLine separator;
  separator.ID = Scene::Get().NewLineID();
  separator.Separator = true;
  menu.push_back(std::move(separator));
  menu.push_back(line("End Drophelp", "endApp:", [] { askEnd(3); }));
  return menu;
}

// Centres a 512-high window on the focused screen's visible frame; apply then sets the fitting
// height. Closing the window asks for the end with reason 1.
void build() {
  DrophelpState& s = dhState();
  s.built = true;
  s.contrast = contrastKnob();
  sim::AppWindow w;
  w.ID = kDrophelpWindow;
  w.Title = s.title;
  w.Style = {"titled", "closable", "miniaturizable", "transparentTitlebar", "darkAqua"};
  w.HidesOnDeactivate = false;
  w.ReleasedWhenClosed = false;
  w.WillClose = [] { askEnd(1); };
  const sim::Screen screen = Scene::Get().FocusedScreen();
  const Rect& v = screen.VisibleFrame;
  w.Frame = {v.X + (v.Width - kContentWidth) / 2, v.Y + (v.Height - 512) / 2, kContentWidth, 512};
  Scene::Get().PutWindow(std::move(w));

  sim::StatusItem item;
  item.ID = kDrophelpItem;
  item.Image = statusIcon(false);
  item.Tooltip = kAppName;
  item.MenuTitle = kAppName;
  item.AutoEnablesItems = false;
  item.Menu = statusMenu(DrophelpRecord{});
  Scene::Get().PutStatusItem(std::move(item));
  // The status menu starts from an empty record: no ID yet and no End session line.
  showWindow();
}

// Applies a record to the window, the status item and the window's level.
void apply(const DrophelpRecord& r) {
  DrophelpState& s = dhState();
  if (!s.built) build();
  // Only a change to a nonzero question id counts as new, so re-applying the same question does
  // not raise the window again.
  const bool newQuestion = r.Request != 0 && r.Request != s.question;
  s.question = r.Request;
  s.session = r.Session;
  s.shownID = r.KivID;
  const bool hadSession = s.coloredIcon;
  s.coloredIcon = r.Session != 0;
  std::vector<sim::MenuLine> menu = statusMenu(r);
  Scene::Get().ChangeStatusItem(kDrophelpItem, [&](sim::StatusItem& item) {
    item.Menu = std::move(menu);
    // The icon is replaced only when the session state flips.
    if (hadSession != s.coloredIcon) item.Image = statusIcon(s.coloredIcon);
  });
  // Named, not bound: clang before 16 cannot capture structured bindings.
  std::pair<std::vector<Control>, double> laid = layout(stack(r));
  std::vector<Control>& controls = laid.first;
  const double height = laid.second;
  Scene::Get().Change(kDrophelpWindow, [&](sim::AppWindow& w) {
    // "Copied" stays for its two seconds across records.
    const Control* before = w.Find("drophelp.copy");
    const std::string kept = before != nullptr ? before->Text : "Copy";
    w.Controls = std::move(controls);
    if (Control* c = w.Find("drophelp.copy")) c->Text = kept;
    // Keeps the top edge fixed in y-up coordinates: Y 194 with height 512, refitted to 600,
    // becomes Y 106.
    w.Frame = {w.Frame.X, w.Frame.Y + w.Frame.Height - height, kContentWidth, height};
    // The window floats above others only while a question waits.
    w.Floating = r.Request != 0;
    w.Level = w.Floating ? kFloatingLevel : 0;
  });
  // A new question brings the window forward and requests attention each time.
  if (!newQuestion) return;
  showWindow();
  Scene::Get().Record("first responder none");
  Scene::Get().ChangeApplication([](sim::Application& app) { ++app.AttentionRequests; });
  Scene::Get().Record("attention critical");
}

// Sets up the app's main menu and Dock icon once, before any window is built.
void prepareApplication() {
  sim::Application app;
  app.Name = kAppName;
  app.Regular = true;
  // Without a bundle icon the Dock shows the drawn mark.
  app.DockIcon = appIcon(256);
  auto line = [](std::string title, std::string key, std::string selector) {
    sim::MenuLine l;
    l.ID = Scene::Get().NewLineID();
    l.Title = std::move(title);
    l.KeyEquivalent = std::move(key);
    l.Selector = std::move(selector);
    return l;
  };
  sim::MenuLine appMenu = line(kAppName, "", "");
  appMenu.Bold = true;
  sim::MenuLine separator;
  separator.ID = Scene::Get().NewLineID();
  separator.Separator = true;
  sim::MenuLine edit = line("Edit", "", "");
  edit.Bold = true;
  app.MainMenu = {appMenu,
                  line(std::string("Hide ") + kAppName, "cmd-h", "hide:"),
                  separator,
                  line(std::string("Quit ") + kAppName, "cmd-q", "terminate:"),
                  edit,
                  line("Copy", "cmd-c", "copy:"),
                  line("Select All", "cmd-a", "selectAll:")};
  // Reopening brings the window forward without activating the app and returns false.
  app.ShouldHandleReopen = [] {
    Scene::Get().Deminiaturize(kDrophelpWindow);
    Scene::Get().OrderFront(kDrophelpWindow, false);
    Scene::Get().MakeKey(kDrophelpWindow);
    return false;
  };
  // Quit asks for the end with reason 2 and answers "later", so the process quits only once the
  // end action has been handled.
  app.ShouldTerminate = [] {
    askEnd(2);
    return std::string("later");
  };
  Scene::Get().SetApplication(std::move(app));
}

}  // namespace

// Returns a copy taken under the lock, safe to read while updates continue.
std::vector<DrophelpRecord> DrophelpRecords() {
  std::lock_guard<std::mutex> lock(handed().mu);
  return handed().records;
}

std::vector<std::string> OpenedURLs() {
  std::lock_guard<std::mutex> lock(handed().mu);
  return handed().urls;
}

void SetIncreaseContrast(bool on) { contrastKnob() = on; }

std::string DrophelpTitle() { return dhState().title; }

// Reports 0 × 0 and false until a logo task has run on the main queue.
bool DrophelpLogo(int* width, int* height) {
  *width = dhState().logoWidth;
  *height = dhState().logoHeight;
  return !dhState().logo.empty();
}

// Clears main-thread state, the contrast knob, the handed lists and the action queue, for a fresh
// test.
void ResetDrophelpState() {
  dhState() = DrophelpState{};
  contrastKnob() = false;
  {
    std::lock_guard<std::mutex> lock(handed().mu);
    handed().records.clear();
    handed().urls.clear();
  }
  DrophelpActionQueue().Reset();
}

}  // namespace kiv::agentui::headless

// Without a GUI session, returns 0 and prepares nothing. Otherwise the calling thread becomes the
// main thread.
extern "C" int kiv_dh_prepare(void) {
  if (!kiv::sim::State::Get().GuiSession()) return 0;
  kiv::sim::MainQueue::Get().BindMainThread();
  kiv::agentui::headless::prepareApplication();
  return 1;
}

// Blocks, serving the main queue.
extern "C" void kiv_dh_run(void) { kiv::sim::MainQueue::Get().Run(); }

// The record is appended synchronously in call order. Tests see it before the main queue runs
// apply, and concurrent setters keep their order.
extern "C" void kiv_dh_update(const kiv_dh_state* state) {
  using namespace kiv::agentui::headless;
  if (state == nullptr) return;
  DrophelpRecord record = copy(*state);
  {
    std::lock_guard<std::mutex> lock(handed().mu);
    handed().records.push_back(record);
  }
  kiv::sim::MainQueue::Get().Post([record = std::move(record)] { apply(record); });
}

extern "C" void kiv_dh_set_version(const char* version) {
  using namespace kiv::agentui::headless;
  // Applied on the main queue, so the title changes only when that queue is served.
  kiv::sim::MainQueue::Get().Post([title = "Kiv Remote Drophelp " + Text(version)] {
    dhState().title = title;
    kiv::sim::Scene::Get().Change(kDrophelpWindow,
                                  [&](kiv::sim::AppWindow& w) { w.Title = title; });
  });
}

extern "C" void kiv_dh_set_logo(const uint8_t* pixels, int32_t width, int32_t height) {
  if (pixels == nullptr || width <= 0 || height <= 0) return;
  // Copies width × height × 4 bytes before posting, so the caller's buffer may be freed once the
  // call returns. The product is taken in size_t.
  std::vector<uint8_t> bytes(pixels, pixels + static_cast<size_t>(width) * height * 4);
  kiv::sim::MainQueue::Get().Post([bytes = std::move(bytes), width, height]() mutable {
    auto& s = kiv::agentui::headless::dhState();
    s.logo = std::move(bytes);
    s.logoWidth = width;
    s.logoHeight = height;
  });
}

extern "C" void kiv_dh_open_settings(int32_t pane) {
  // Pane 1 opens screen capture; any other value opens Accessibility.
  const std::string url = std::string("x-apple.systempreferences:com.apple.preference.security?") +
                          (pane == 1 ? "Privacy_ScreenCapture" : "Privacy_Accessibility");
  kiv::sim::MainQueue::Get().Post([url] {
    {
      // The URL is recorded for tests before the scene opens it.
      std::lock_guard<std::mutex> lock(kiv::agentui::headless::handed().mu);
      kiv::agentui::headless::handed().urls.push_back(url);
    }
    kiv::sim::Scene::Get().OpenURL(url);
  });
}

// Blocks until a click arrives; returns -1 once the queue is closed.
extern "C" int32_t kiv_dh_wait(uint64_t* id) {
  return kiv::agentui::DrophelpActionQueue().Wait(id);
}
