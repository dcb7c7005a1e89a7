// The headless relay window: the state it keeps on the main thread, its
// controls in the simulated scene, and the relay actions its buttons queue.
// The agent string is a group's secret: its field shows it masked, and every
// copy the window keeps is wiped once it is no longer needed.
#include <string>
#include <utility>
#include <vector>

#include "agentui/action_ring.h"
#include "agentui/headless_linux.h"
#include "agentui/native.h"
#include "agentui/secret.h"
#include "sim/main_queue.h"
#include "sim/scene.h"

namespace kiv::agentui::headless {
namespace {

using sim::Scene;

// Every control ID is this prefix, a dot and the control's name, so the "relay.agentString" and
// "relay.emailField" lookups below must match the names passed to control.
constexpr char kWindow[] = "relay";
constexpr char kEmptyList[] =
    "Nobody yet. Add the relay email address of each person who may connect.";

// emails holds the addresses already joined by newlines, and an empty status means no message.
// busy is set once an action is queued and cleared only when update brings a non-empty status.
struct RelayState {
  bool configured = false;
  std::string line;
  std::string emails;
  std::string status;
  bool busy = false;
  // Set by build; until then applyState does nothing, so updates only change the stored state.
  bool built = false;
  std::string agentString;  // the secure field's contents
  std::string email;        // the e-mail field's contents
};

// A function-local static, so the state is created on first use; ResetRelayState puts it back to
// defaults.
RelayState& relayState() {
  static RelayState state;
  return state;
}

// One bullet a code point, as a secure field draws its text.
std::string masked(const std::string& text) {
  std::string bullets;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) add a bullet, so the two-byte
    // "é" gives one bullet and "ab" gives two.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) bullets += "•";
  }
  return bullets;
}

sim::Control control(const char* name, const char* kind, std::string text, sim::Rect frame,
                     const char* font, const char* color) {
  sim::Control c;
  c.ID = std::string(kWindow) + "." + name;
  c.Kind = kind;
  c.Text = std::move(text);
  c.Frame = frame;
  c.Font = font;
  c.Color = color;
  return c;
}

void clicked(int32_t action);

sim::Control button(const char* name, std::string title, sim::Rect frame, int32_t action) {
  sim::Control c = control(name, "button", std::move(title), frame, "system", "");
  // Every button built while an action is pending is disabled, and clicked also ignores clicks
  // while busy.
  c.Enabled = !relayState().busy;
  c.Action = [action](sim::Trigger) { clicked(action); };
  return c;
}

// The controls as the state wants them; the rows about people exist only
// while a relay is configured.
std::vector<sim::Control> controls() {
  const RelayState& s = relayState();
  std::vector<sim::Control> c;
  c.push_back(control("heading", "label", "Relay", {24, 382, 432, 24}, "bold 17", "label"));
  c.push_back(control("line", "label", s.line, {24, 340, 432, 36}, "system", "label"));
  c.back().Wraps = true;
  c.push_back(control("hint", "label",
                      "The group's agent string from the relay page (HOST:PORT#PIN!TOKEN):",
                      {24, 312, 432, 18}, "small", "secondaryLabel"));
  sim::Control secure = control("agentString", "secureField", masked(s.agentString),
                                {24, 282, 316, 24}, "system", "");
  // Wipes the old secret before replacing it, and changes only this field's shown text instead of
  // rebuilding the whole control list.
  secure.Edited = [](const std::string& typed) {
    RelayState& state = relayState();
    Wipe(state.agentString);
    state.agentString = Text(typed.c_str());
    Scene::Get().Change(kWindow, [&state](sim::AppWindow& w) {
      w.Find("relay.agentString")->Text = masked(state.agentString);
    });
  };
  c.push_back(std::move(secure));
  // Action 7 queues the agent string for SetRelay; the title becomes "Change relay" once a relay
  // is configured.
  c.push_back(button("connect", s.configured ? "Change relay" : "Connect", {346, 278, 112, 32}, 7));
  if (s.configured) {
    c.push_back(control("peopleHint", "label",
                        "People who may connect (their relay email), on the LAN and through the "
                        "relay:",
                        {24, 244, 432, 30}, "small", "secondaryLabel"));
    c.back().Wraps = true;
    // An empty list shows kEmptyList instead of a blank label.
    c.push_back(control("emails", "label", s.emails.empty() ? kEmptyList : s.emails,
                        {24, 150, 432, 90}, "system", "label"));
    c.back().Wraps = true;
    sim::Control field = control("emailField", "field", s.email, {24, 116, 244, 24}, "system", "");
    field.Placeholder = "ann@example.com";
    // The typed text is stored and echoed back into the field; the inner lambda rereads the state
    // instead of capturing it.
    field.Edited = [](const std::string& typed) {
      relayState().email = Text(typed.c_str());
      Scene::Get().Change(kWindow, [](sim::AppWindow& w) {
        w.Find("relay.emailField")->Text = relayState().email;
      });
    };
    c.push_back(std::move(field));
    c.push_back(button("add", "Add", {274, 112, 88, 32}, 9));
    c.push_back(button("remove", "Remove", {366, 112, 92, 32}, 10));
  }
  c.push_back(control("status", "label", s.status, {24, 60, 432, 40}, "system", "label"));
  c.back().Wraps = true;
  // Action 8 carries no text. Done has no action number and only hides the window, which is not
  // released when closed, so OpenRelay can show it again.
  if (s.configured) c.push_back(button("disconnect", "Disconnect relay", {18, 16, 160, 32}, 8));
  sim::Control done = control("done", "button", "Done", {370, 16, 88, 32}, "system", "");
  done.KeyEquivalent = "\r";
  done.Action = [](sim::Trigger) { Scene::Get().OrderOut(kWindow); };
  c.push_back(std::move(done));
  return c;
}

// Rebuilds the whole control list from the state and swaps it in, which also refreshes every
// button's Enabled flag.
void applyState() {
  if (!relayState().built) return;
  std::vector<sim::Control> fresh = controls();
  Scene::Get().Change(kWindow, [&fresh](sim::AppWindow& w) { w.Controls = std::move(fresh); });
}

void clicked(int32_t action) {
  RelayState& s = relayState();
  // A second click while an action is pending is dropped without feedback.
  if (s.busy) return;
  const char* text = nullptr;
  // Only actions 7, 9 and 10 carry text; action 8 pushes a null text.
  if (action == 7) text = s.agentString.c_str();
  if (action == 9 || action == 10) text = s.email.c_str();
  // If the ring refuses the entry, the state stays not busy so the user can try again, and a beep
  // is recorded in the scene.
  if (!MenuActions().Push(action, 0, text)) {
    s.status = "Busy. Please try again.";
    applyState();
    Scene::Get().Record("beep");
    return;
  }
  s.busy = true;
  s.status = "Saving…";
  applyState();
}

void build() {
  sim::AppWindow w;
  w.ID = kWindow;
  w.Title = "Kiv Remote — Relay";
  w.Frame = Centred(480, 430);
  w.Style = {"titled", "closable"};
  w.ReleasedWhenClosed = false;
  Scene::Get().PutWindow(std::move(w));
  relayState().built = true;
}

void update(bool configured, std::string line, std::string emails, std::string status) {
  RelayState& s = relayState();
  s.configured = configured;
  s.line = std::move(line);
  s.emails = std::move(emails);
  // An empty status is a plain view refresh that leaves busy and the current message alone. Only
  // "Saved.", the success text relayAction sends, wipes the agent string and clears the e-mail
  // field; after an error both are kept so the user can correct them.
  if (!status.empty()) {
    s.busy = false;
    s.status = std::move(status);
    if (s.status == "Saved.") {
      Wipe(s.agentString);
      s.email.clear();
    }
  }
  applyState();
}

}  // namespace

void OpenRelay() {
  RelayState& s = relayState();
  if (!s.built) build();
  // Clears the last message each time the window is opened.
  s.status.clear();
  applyState();
  Scene::Get().OrderFront(kWindow, true);
  Scene::Get().MakeKey(kWindow);
}

void ResetRelayState() {
  // Wipes the secret before the default state replaces it, so the old bytes are cleared rather
  // than just released.
  Wipe(relayState().agentString);
  relayState() = RelayState{};
}

}  // namespace kiv::agentui::headless

using kiv::agentui::headless::Text;

extern "C" void kiv_relay_update(int32_t configured, const char* line, const char* emails,
                                 const char* status) {
  // The C strings are copied into std::string by Text before posting, so the caller's buffers need
  // not outlive the call, and the state is changed only on the main queue.
  kiv::sim::MainQueue::Get().Post(
      [on = configured != 0, line = Text(line), emails = Text(emails), status = Text(status)] {
        kiv::agentui::headless::update(on, line, emails, status);
      });
}
