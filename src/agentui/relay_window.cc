/*
 * Turns RelayControl results into the relay window's state: relayAction runs one queued button
 * action, and relayViewLoop keeps the window and the agent status in step with View. Both send
 * through pushRelay, which joins the e-mails with newlines and calls kiv_relay_update. relayAction
 * always sends a non-empty status, either "Saved." or the error as a sentence, and that clears the
 * window's busy state. The loop sends an empty status, which leaves it as it is.
 */
#include "agentui/relay_window.h"

#include "agentui/native.h"
#include "base/wait.h"

namespace kiv::agentui {
namespace {

// Only an ASCII letter changes: the relay's texts all begin with one, and a
// byte of a longer UTF-8 sequence must stay as it is.
std::string sentence(std::string text) {
  // For example "bad pin" becomes "Bad pin." and "Saved" becomes "Saved.".
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  // An empty text becomes ".".
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

void pushView(const RelayView& view, const std::string& status) {
  pushRelay(view.Configured, view.Line, view.Emails, status);
}

}  // namespace

void pushRelay(bool configured, const std::string& line, const std::vector<std::string>& emails,
               const std::string& status) {
  std::string joined;
  for (size_t i = 0; i < emails.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += emails[i];
  }
  kiv_relay_update(configured ? 1 : 0, line.c_str(), joined.c_str(), status.c_str());
}

std::string relayAction(RelayControl& relay, int32_t action, const std::string& text) {
  base::Error err;
  switch (action) {
    case 7:
      err = relay.SetRelay(text);
      break;
    case 8:
      err = relay.RemoveRelay();
      break;
    case 9:
      err = relay.AddEmail(text);
      break;
    // Any other action number, such as 10 from the Remove button, removes an e-mail.
    default:
      err = relay.RemoveEmail(text);
      break;
  }
  // View is read after the action so the window shows its outcome even when it failed.
  const std::string status = err ? sentence(err.Text()) : "Saved.";
  pushView(relay.View(), status);
  return status;
}

void relayViewLoop(Status& status, RelayControl& relay, base::Event& stop) {
  for (;;) {
    const RelayView view = relay.View();
    status.SetRelay(view.Configured ? view.Line : "");
    status.SetFault(view.Fault);
    pushView(view, "");
    // A result of 0 ends the loop; any other result reads and pushes the view again.
    if (base::Wait(stop, relay.Changed()) == 0) return;
  }
}

}  // namespace kiv::agentui
