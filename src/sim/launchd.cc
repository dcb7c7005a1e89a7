#include "sim/launchd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/json.h"

namespace kiv::sim {
namespace {

struct LoginItems {
  int state = 1;
  std::string error;
  std::string journalPath;
  std::map<std::string, int> registered;
  std::vector<std::string> journal;
  std::string notice;
};

// The script from KIV_SIM; a file or member that cannot be read leaves the
// defaults, as the rest of the simulated Mac does.
LoginItems loadScript() {
  LoginItems items;
  const char* path = std::getenv("KIV_SIM");
  if (!path || !*path) return items;
  base::Result<std::string> text = base::ReadFileLimited(path, 1 << 20);
  if (!text.ok()) return items;
  base::Result<nlohmann::json> doc = base::json::Parse(*text);
  if (!doc.ok() || !doc->is_object()) return items;
  auto it = doc->find("login_item");
  if (it == doc->end() || !it->is_object()) return items;
  if (auto s = it->find("state"); s != it->end() && s->is_number_integer()) {
    items.state = s->get<int>();
  }
  if (auto e = it->find("error"); e != it->end() && e->is_string()) {
    items.error = e->get<std::string>();
  }
  if (auto j = it->find("journal"); j != it->end() && j->is_string()) {
    items.journalPath = j->get<std::string>();
  }
  return items;
}

std::mutex& itemsMutex() {
  static std::mutex mu;
  return mu;
}

LoginItems& items() {
  static LoginItems state = loadScript();
  return state;
}

void recordLocked(LoginItems& s, std::string line) {
  if (!s.journalPath.empty()) {
    int fd = open(s.journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string out = line + "\n";
      ssize_t written = write(fd, out.data(), out.size());
      (void)written;
      close(fd);
    }
  }
  s.journal.push_back(std::move(line));
}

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
  recordLocked(items(), "notice " + title);
  items().notice = text;
}

std::vector<std::string> LoginItemJournal() {
  std::lock_guard lock(itemsMutex());
  return items().journal;
}

std::string LastLoginItemNotice() {
  std::lock_guard lock(itemsMutex());
  return items().notice;
}

void ScriptLoginItem(int state, const std::string& error) {
  std::lock_guard lock(itemsMutex());
  LoginItems& s = items();
  s.state = state;
  s.error = error;
  s.registered.clear();
  s.journal.clear();
  s.notice.clear();
}

}  // namespace kiv::sim
