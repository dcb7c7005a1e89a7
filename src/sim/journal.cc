#include "sim/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"

namespace kiv::sim {

std::optional<base::json::Json> SimScriptMember(std::string_view member) {
  const char* path = std::getenv("KIV_SIM");
  if (!path || !*path) return std::nullopt;
  base::Result<std::string> text = base::ReadFileLimited(path, 1 << 20);
  if (!text.ok()) return std::nullopt;
  base::Result<base::json::Json> doc = base::json::Parse(*text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  base::Result<base::json::Object> root = base::json::Object::From(*doc);
  if (!root.ok()) return std::nullopt;
  const base::json::Json* found = root->Find(member);
  if (found == nullptr || !found->is_object()) return std::nullopt;
  return *found;
}

void AppendJournalLine(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string out = line + "\n";
  ssize_t written = write(fd, out.data(), out.size());
  static_cast<void>(written);
  close(fd);
}

}  // namespace kiv::sim
