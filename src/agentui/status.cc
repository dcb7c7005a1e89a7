/*
 * Builds the model behind the agent's status menu. Free functions clean and shorten viewer labels
 * and format the recording line. Status keeps the listening ID, TLS flag, relay line, fault, Do
 * not disturb flag and a map of connected sessions keyed by serial, all under one mutex. Each
 * setter changes state under that lock and notifies changed_. Menu() reads the same state under
 * the lock and lays out a header, a summary, one block per connection, the toggles and a footer.
 * Disconnect callbacks are picked under the lock but run on tasks_ once it is released, and the
 * destructor waits for them.
 */
#include "agentui/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/utf8.h"
#include "buildinfo/buildinfo.h"

namespace kiv::agentui {
namespace {

// The rune limits count code points, not bytes: kLabelRunes caps every cleaned label, and
// kShellLabelRunes caps the viewer part of a shell session label.
constexpr std::string_view kDot = " \u00b7 ";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kConnectedViewer = "Connected viewer";
constexpr size_t kLabelRunes = 80;
constexpr size_t kShellLabelRunes = 64;

// Covers C0 controls, DEL and the C1 range; cleanLabel turns each one into a space.
bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Spaces and middle dots are stripped from both ends, so a label never starts or ends inside a " ·
// " separator.
bool isTrimmed(char32_t r) { return r == U' ' || r == U'\u00b7'; }

// The text cut to maxRunes characters, with "…" when anything was cut.
std::string cutWithEllipsis(std::string_view text, size_t maxRunes) {
  // A 70-rune text with a limit of 64 becomes its first 64 runes plus "…", which is 65 runes.
  if (base::utf8::RuneCount(text) <= maxRunes) return std::string(text);
  std::string out(base::utf8::CutRunes(text, maxRunes));
  out += kEllipsis;
  return out;
}

// Whole hours (not limited to a day), minutes and seconds; never negative.
std::string elapsed(base::Duration d) {
  // A negative duration clamps to 0. For example, 3725 s gives "1:02:05" and 90000 s gives
  // "25:00:00".
  const int64_t total =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

// Token 0 and unchecked; callers pass true only for lines that can be chosen.
MenuItem line(MenuKind kind, std::string title, bool enabled = false) {
  return MenuItem{kind, std::move(title), 0, enabled, false};
}

MenuItem separator() { return line(MenuKind::Separator, ""); }

}  // namespace

// Decodes every rune first, so replacing, trimming and the 80-rune cap work on characters. A
// 100-rune label after trimming keeps 80 runes plus "…".
std::string cleanLabel(std::string_view text) {
  std::u32string runes;
  while (!text.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(text);
    runes.push_back(isControl(d.rune) ? U' ' : d.rune);
    text.remove_prefix(d.size);
  }
  size_t begin = 0;
  size_t end = runes.size();
  while (begin < end && isTrimmed(runes[begin])) ++begin;
  while (end > begin && isTrimmed(runes[end - 1])) --end;
  std::string out;
  for (size_t i = begin; i < end && i < begin + kLabelRunes; ++i)
    base::utf8::AppendRune(out, runes[i]);
  // end - begin is the trimmed length, so the ellipsis is added only when runes were actually
  // dropped.
  if (end - begin > kLabelRunes) out += kEllipsis;
  return out;
}

std::string ViewerLabel(std::string_view host, std::string_view user) {
  const std::string h = cleanLabel(host);
  const std::string u = cleanLabel(user);
  // An empty user, or one equal to the host, gives the host alone, and "Connected viewer" when
  // that is empty too. User "build" with host "lab" gives "build · lab".
  if (u.empty() || u == h) return h.empty() ? std::string(kConnectedViewer) : h;
  if (h.empty()) return u;
  return fmt::format("{}{}{}", u, kDot, h);
}

std::string sessionLabel(std::string_view suffix, const proto::Hello& hello) {
  const std::string label = ViewerLabel(hello.Hostname, hello.Username);
  if (hello.Kind != proto::SessionKind::Shell) return label;
  // The viewer part is cut to 64 runes first. With suffix "Shell" the result is at most 65 + 3 + 5
  // = 73 runes, so cleanLabel's 80-rune cap never cuts the suffix.
  return fmt::format("{}{}{}", cutWithEllipsis(label, kShellLabelRunes), kDot, suffix);
}

std::string peerLabel(const proto::Hello& hello) {
  // The second cleaning trims the joined text; the fallback covers a result that trims to nothing.
  std::string label = cleanLabel(sessionLabel("Shell", hello));
  return label.empty() ? std::string(kConnectedViewer) : label;
}

std::string RecordingLine(const std::vector<std::string>& labels) {
  if (labels.empty()) return "";
  // {"a", "b", "c"} gives "● a, b and c are recording".
  if (labels.size() == 1) return fmt::format("\u25cf {} is recording", labels[0]);
  std::string first;
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    if (i > 0) first += ", ";
    first += labels[i];
  }
  return fmt::format("\u25cf {} and {} are recording", first, labels.back());
}

Status::Status(base::Clock& clock, std::string version)
    : clock_(clock), version_(std::move(version)) {}

// Waits for the disconnect callbacks started by Disconnect, so none of them outlives this object.
Status::~Status() { tasks_.Wait(); }

std::unique_ptr<Status> NewStatus() {
  return std::make_unique<Status>(base::SystemClock(), buildinfo::Display());
}

void Status::SetListening(std::string kivID, bool secure) {
  std::lock_guard<std::mutex> lock(mu_);
  kivID_ = std::move(kivID);
  secure_ = secure;
  changed_.Notify();
}

void Status::SetDoNotDisturb(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  doNotDisturb_ = on;
  changed_.Notify();
}

uint64_t Status::ConnectedSession(std::string address, std::function<void()> disconnect,
                                  const proto::Hello& hello) {
  std::string kind = hello.Kind == proto::SessionKind::Shell ? "SHELL" : "GUI";
  return connected(ViewerLabel(hello.Hostname, hello.Username), std::move(address), std::move(kind),
                   std::move(disconnect));
}

uint64_t Status::connected(std::string label, std::string address, std::string kind,
                           std::function<void()> disconnect) {
  std::lock_guard<std::mutex> lock(mu_);
  // Serials start at 1 and only grow, which leaves 0 free for Disconnect to mean every connection.
  const uint64_t serial = ++serial_;
  std::string clean = cleanLabel(label);
  if (clean.empty()) clean = kConnectedViewer;
  connections_[serial] = Connection{std::move(clean),
                                    std::move(address),
                                    std::move(kind),
                                    clock_.Now(),
                                    std::move(disconnect),
                                    false,
                                    false};
  changed_.Notify();
  return serial;
}

std::pair<bool, std::string> Status::SetRecording(uint64_t serial, bool recording) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = connections_.find(serial);
  // The bool reports whether anything changed; an unknown serial or an unchanged flag returns
  // false and an empty label without notifying.
  if (it == connections_.end() || it->second.recording == recording) return {false, ""};
  it->second.recording = recording;
  changed_.Notify();
  return {true, it->second.label};
}

void Status::Ended(uint64_t serial) {
  std::lock_guard<std::mutex> lock(mu_);
  connections_.erase(serial);
  changed_.Notify();
}

void Status::Disconnect(uint64_t serial) {
  std::vector<std::function<void()>> collected;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, c] : connections_) {
      // Serial 0 selects every connection. Connections already disconnecting or without a callback
      // are skipped, so each callback is started at most once.
      if ((serial != 0 && id != serial) || c.disconnecting || !c.disconnect) continue;
      c.disconnecting = true;
      collected.push_back(c.disconnect);
    }
    if (!collected.empty()) changed_.Notify();
  }
  // The callbacks run on tasks_ after mu_ is released, so one that calls back into Status, such as
  // Ended, does not deadlock.
  for (auto& fn : collected) tasks_.Go(std::move(fn));
}

void Status::SetFault(std::string fault) {
  std::lock_guard<std::mutex> lock(mu_);
  // Setting the same fault again sends no notification.
  if (fault == fault_) return;
  fault_ = std::move(fault);
  changed_.Notify();
}

void Status::SetRelay(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  // Once set, relay_ is never cleared here, so the "Relay…" line stays for the life of this
  // Status.
  relay_ = true;
  relayLine_ = std::move(line);
  changed_.Notify();
}

bool Status::Active() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !connections_.empty();
}

std::string Status::connectionInfo(const Connection& c) const {
  // A recording GUI session over TLS, 65 s old, reads "● Recording • TLS 1.3 • GUI • Connected
  // 0:01:05".
  return fmt::format(
      "{}{} \u2022 {} \u2022 Connected {}", c.recording ? "\u25cf Recording \u2022 " : "",
      secure_ ? "TLS 1.3" : "Plaintext (debug)", c.kind, elapsed(clock_.Now() - c.since));
}

MenuState Status::Menu() const {
  std::lock_guard<std::mutex> lock(mu_);
  MenuState menu;
  // An empty ID gives no suffix; otherwise " · <id>" is added to the header and the tooltip.
  const std::string suffix = kivID_.empty() ? "" : fmt::format("{}{}", kDot, kivID_);
  const std::string statusLine = summaryLocked(suffix, &menu.Tooltip);
  menu.Active = !connections_.empty();

  auto& items = menu.Items;
  items.push_back(line(MenuKind::Header, fmt::format("Kiv Remote{}", suffix)));
  items.push_back(line(MenuKind::Text, statusLine));
  // The relay line is left out when it equals the fault, because summaryLocked already shows the
  // fault as the status line.
  if (!relayLine_.empty() && relayLine_ != fault_) {
    items.push_back(line(MenuKind::Text, fmt::format("Relay: {}", relayLine_)));
  }
  addConnectionsLocked(items);
  items.push_back(separator());
  MenuItem dnd = line(MenuKind::DoNotDisturb, "Do not disturb", true);
  dnd.Checked = doNotDisturb_;
  items.push_back(std::move(dnd));
  items.push_back(line(MenuKind::Settings, "Settings\u2026", true));
  if (relay_) items.push_back(line(MenuKind::Relay, "Relay\u2026", true));
  items.push_back(separator());
  items.push_back(line(MenuKind::Text,
                       secure_ ? fmt::format("Kiv Remote{}TLS 1.3{}{}", kDot, kDot, version_)
                               : fmt::format("PLAINTEXT{}Debug mode{}{}", kDot, kDot, version_)));
  return menu;
}

// Later rules override earlier ones for both the line and the tooltip: the viewer count, then the
// recording line, then the relay fault. Expects mu_ to be held.
std::string Status::summaryLocked(const std::string& suffix, std::string* tooltip) const {
  const size_t count = connections_.size();
  std::string statusLine;
  if (count == 0) {
    statusLine = "Waiting for a viewer";
    *tooltip = fmt::format("Kiv Remote \u2014 waiting for viewer{}", suffix);
  } else {
    statusLine = count == 1 ? "1 viewer connected" : fmt::format("{} viewers connected", count);
    *tooltip = fmt::format("Kiv Remote \u2014 {} connected viewer(s){}", count, suffix);
  }

  std::vector<std::string> recording;
  for (const auto& [id, c] : connections_) {
    if (c.recording) recording.push_back(c.label);
  }
  if (std::string rec = RecordingLine(recording); !rec.empty()) {
    constexpr std::string_view kMark = "\u25cf ";
    *tooltip = fmt::format("Kiv Remote \u2014 {}", std::string_view(rec).substr(kMark.size()));
    statusLine = std::move(rec);
  }
  // The relay fault outranks everything else.
  if (!fault_.empty()) {
    statusLine = fault_;
    *tooltip = fmt::format("Kiv Remote \u2014 {}", fault_);
  }
  return statusLine;
}

// Each connection adds a separator, its label, address and info, and a Disconnect line whose Token
// is the serial. A connection that is already disconnecting shows a disabled "Disconnecting…".
void Status::addConnectionsLocked(std::vector<MenuItem>& items) const {
  bool anyEnabled = false;
  for (const auto& [id, c] : connections_) {
    items.push_back(separator());
    items.push_back(line(MenuKind::Text, c.label));
    items.push_back(line(MenuKind::Text, c.address));
    items.push_back(line(MenuKind::Text, connectionInfo(c)));
    MenuItem disconnect =
        line(MenuKind::Disconnect, c.disconnecting ? "Disconnecting\u2026" : "Disconnect",
             !c.disconnecting);
    disconnect.Token = id;
    anyEnabled = anyEnabled || disconnect.Enabled;
    items.push_back(std::move(disconnect));
  }
  // "Disconnect all" appears only with two or more connections, and is disabled when every one of
  // them is already disconnecting.
  if (connections_.size() > 1) {
    items.push_back(separator());
    items.push_back(line(MenuKind::DisconnectAll, "Disconnect all", anyEnabled));
  }
}

}  // namespace kiv::agentui
