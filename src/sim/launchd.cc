#include "sim/launchd.h"

#include <map>
#include <mutex>

#include "sim/journal.h"

namespace kiv::sim {
namespace {

struct LoginItems {
  int state = 1;
  std::string error;
  std::string journalPath;
  std::map<std::string, int> registered;
};

// The script from KIV_SIM; a file or member that cannot be read leaves the
// defaults, as the rest of the simulated Mac does.
LoginItems loadScript() {
  LoginItems defaults;
  std::optional<base::json::Json> member = SimScriptMember("login_item");
  if (!member) return defaults;
  base::Result<base::json::Object> script = base::json::Object::From(*member);
  if (!script.ok()) return defaults;
  LoginItems read;
  int state = read.state;
  if (script->Get("state", &state) || script->Get("error", &read.error) ||
      script->Get("journal", &read.journalPath)) {
    return defaults;
  }
  read.state = state;
  return read;
}

std::mutex& itemsMutex() {
  static std::mutex mu;
  return mu;
}

LoginItems& items() {
  static LoginItems state = loadScript();
  return state;
}

void recordLocked(const LoginItems& s, const std::string& line) { AppendJournalLine(s.journalPath, line); }

}  // namespace

base::Result<int> RegisterLoginItem(const std::string& plistName) {
  std::lock_guard lock(itemsMutex());
  LoginItems& s = items();
  recordLocked(s, "register " + plistName);
  if (!s.error.empty()) return base::Error(s.error);
  s.registered[plistName] = s.state;
  return s.state;
}

base::Error UnregisterLoginItem(const std::string& plistName) {
  std::lock_guard lock(itemsMutex());
  LoginItems& s = items();
  recordLocked(s, "unregister " + plistName);
  s.registered.erase(plistName);
  return {};
}

int LoginItemStatus(const std::string& plistName) {
  std::lock_guard lock(itemsMutex());
  auto it = items().registered.find(plistName);
  return it == items().registered.end() ? 0 : it->second;
}

void OpenLoginItemsSettings() {
  std::lock_guard lock(itemsMutex());
  recordLocked(items(), "open login items");
}

void ShowLoginItemNotice(const std::string& title, const std::string& text) {
  std::lock_guard lock(itemsMutex());
  std::string oneLine;
  for (char c : text) oneLine += c == '\n' ? std::string("\\n") : std::string(1, c);
  recordLocked(items(), "notice " + title + " | " + oneLine);
}

}  // namespace kiv::sim
