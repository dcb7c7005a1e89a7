#include "sim/defaults.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"

namespace kiv::sim::defaults {
namespace {

using nlohmann::json;

// Far more than a few saved frames take.
constexpr size_t kMaxFile = 1 << 20;

// The temporary files of a save, named after the file so that nothing
// else in the shared Preferences folder matches.
constexpr char kTempPattern[] = ".com.kivremote.agent.json-*";

// Serialises this process's read-modify-write of the file.
std::mutex& fileLock() {
  static std::mutex mu;
  return mu;
}

json load(const std::string& path) {
  base::Result<std::string> text = base::ReadFileLimited(path, kMaxFile);
  if (!text.ok()) return json::object();
  json root = json::parse(*text, nullptr, false);
  return root.is_object() ? root : json::object();
}

}  // namespace

base::Result<std::string> Path() {
  KIV_ASSIGN_OR_RETURN(std::string home, base::HomeDir());
  return home + "/Library/Preferences/com.kivremote.agent.json";
}

std::optional<std::string> String(const std::string& key) {
  base::Result<std::string> path = Path();
  if (!path.ok()) return std::nullopt;
  std::lock_guard<std::mutex> lock(fileLock());
  const json root = load(*path);
  auto it = root.find(key);
  if (it == root.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

base::Error SetString(const std::string& key, const std::string& value) {
  KIV_ASSIGN_OR_RETURN(std::string path, Path());
  std::lock_guard<std::mutex> lock(fileLock());
  json root = load(path);
  root[key] = value;
  const std::string folder = path.substr(0, path.rfind('/'));
  KIV_RETURN_IF_ERROR(base::MakeDirs(folder));
  // What a save killed midway left behind.
  base::RemoveStaleTemps(folder, kTempPattern);
  return base::WriteFileAtomic(path, root.dump(), kTempPattern);
}

}  // namespace kiv::sim::defaults
