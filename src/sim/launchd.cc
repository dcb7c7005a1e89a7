/*
 * Simulates the login-item registry. A script read once from the login_item member of the KIV_SIM
 * file sets the default statuses and failures, and each call updates a status map kept per name
 * and appends a journal line. All state lives in one LoginItems that is loaded on first use and
 * guarded by itemsMutex. Every entry point takes that lock before it touches items() or the
 * journal, so journal lines follow call order.
 */
#include "sim/launchd.h"

#include <map>
#include <mutex>
#include <optional>

#include "sim/journal.h"

namespace kiv::sim {
namespace {

struct LoginItems {
  int status = 0;
  int state = 1;
  std::optional<std::string> error;
  std::optional<int> failedState;
  std::optional<std::string> unregisterError;
  std::string journalPath;
  // Once a registration or unregistration has touched a plist name, its entry here overrides
  // status. Names never touched report status.
  std::map<std::string, int> registered;
};

// A present text member, even an empty one; nullopt when absent.
base::Error optionalText(const base::json::Object& script, const char* name,
                         std::optional<std::string>* out) {
  if (!script.Has(name)) return {};
  std::string text;
  KIV_RETURN_IF_ERROR(script.Get(name, &text));
  *out = text;
  return {};
}

// The script from KIV_SIM; a file or member that cannot be read leaves the
// defaults, as the rest of the simulated Mac does.
LoginItems loadScript() {
  LoginItems defaults;
  std::optional<base::json::Json> member = SimScriptMember("login_item");
  if (!member) return defaults;
  base::Result<base::json::Object> script = base::json::Object::From(*member);
  if (!script.ok()) return defaults;
  // Members are read into a new value, and the chain stops at the first member that cannot be
  // read. That error discards the whole script, so it is never half applied.
  LoginItems read;
  int failed = 0;
  if (script->Get("status", &read.status) || script->Get("state", &read.state) ||
      optionalText(*script, "error", &read.error) || script->Get("failed_state", &failed) ||
      optionalText(*script, "unregister_error", &read.unregisterError) ||
      script->Get("journal", &read.journalPath)) {
    return defaults;
  }
  // failed_state is read into a local and kept only when present. When it is absent, a failing
  // registration leaves the status as it was.
  if (script->Has("failed_state")) read.failedState = failed;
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

void recordLocked(const LoginItems& s, const std::string& line) {
  AppendJournalLine(s.journalPath, line);
}

}  // namespace

base::Error RegisterLoginItem(const std::string& plistName) {
  std::lock_guard lock(itemsMutex());
  LoginItems& s = items();
  recordLocked(s, "register " + plistName);
  // The journal line is already written at this point, so failing registrations are journalled
  // too. With an error and failed_state 2, the name's status becomes 2. With an error alone, it
  // keeps its previous value.
  if (s.error) {
    if (s.failedState) s.registered[plistName] = *s.failedState;
    return base::Error(*s.error);
  }
  s.registered[plistName] = s.state;
  return {};
}

base::Error UnregisterLoginItem(const std::string& plistName) {
  std::lock_guard lock(itemsMutex());
  LoginItems& s = items();
  recordLocked(s, "unregister " + plistName);
  if (s.unregisterError) return base::Error(*s.unregisterError);
  s.registered[plistName] = 0;
  return {};
}

int LoginItemStatus(const std::string& plistName) {
  std::lock_guard lock(itemsMutex());
  auto it = items().registered.find(plistName);
  return it == items().registered.end() ? items().status : it->second;
}

void OpenLoginItemsSettings() {
  std::lock_guard lock(itemsMutex());
  recordLocked(items(), "open login items");
}

void RecordApplication(const std::string& event) {
  std::lock_guard lock(itemsMutex());
  recordLocked(items(), event);
}

void ShowLoginItemNotice(const std::string& title, const std::string& text) {
  std::lock_guard lock(itemsMutex());
  std::string oneLine;
  // Each line feed becomes the two characters backslash and n, so a notice of several lines still
  // takes one journal line.
  for (char c : text) oneLine += c == '\n' ? std::string("\\n") : std::string(1, c);
  recordLocked(items(), "notice " + title + " | " + oneLine);
}

}  // namespace kiv::sim
