/*
 * Loads, serves and saves the agent's switches, which are kept in a small JSON file. Open reads
 * the file once and falls back to the defaults, with a reason, when the file cannot be used. Store
 * then answers every Snapshot from memory, laying this launch's overrides over the saved values.
 * Set works on copies of the saved values and overrides, rewrites the whole file, and only then
 * adopts the copies, all under one lock.
 */
#include "macsettings/settings.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"

namespace kiv::macsettings {
namespace {

constexpr size_t kFileLimit = 4096;
// Set's temporary files and Open's removal of leftovers both use this pattern, so the two always
// agree.
constexpr char kTempPattern[] = ".settings-*.json";

// For example, "a/b/settings.json" gives "a/b", "/settings.json" gives "/", and a bare
// "settings.json" gives ".".
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

base::Result<Settings> decode(std::string_view text) {
  KIV_ASSIGN_OR_RETURN(const base::json::Json value, base::json::Parse(text));
  KIV_ASSIGN_OR_RETURN(const base::json::Object object,
                       base::json::Object::From(value, "settings"));
  Settings s;
  KIV_RETURN_IF_ERROR(object.Get("text_clipboard", &s.TextClipboard));
  KIV_RETURN_IF_ERROR(object.Get("shell", &s.Shell));
  KIV_RETURN_IF_ERROR(object.Get("do_not_disturb", &s.DoNotDisturb));
  return s;
}

// The saved settings in the file, none for a missing file, or why the file
// cannot be used.
base::Result<std::optional<Settings>> readSettings(const std::string& path) {
  // Opening a FIFO or a terminal would block the agent's start; only a
  // regular file is read.
  struct stat st {};
  // If stat fails, as it does for a missing file, control falls through and the read decides what
  // the failure means.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::Error("not a regular file");
  }
  base::Result<std::string> data = base::ReadFileLimited(path, kFileLimit);
  if (!data.ok()) {
    const base::Error err = data.error();
    // A missing file is no error: the empty optional makes Open keep the defaults without a
    // message.
    if (err.Is(base::ErrNotExist())) return std::optional<Settings>();
    if (err.Is(base::ErrTooLarge())) return base::ErrTooLarge();
    return err;
  }
  KIV_ASSIGN_OR_RETURN(const Settings s, decode(*data));
  return std::optional<Settings>(s);
}

}  // namespace

std::string Encode(const Settings& s) {
  // fmt prints bools as true and false, and doubled braces give literal braces; the defaults come
  // out as true, false and true, one key per line.
  return fmt::format(
      "{{\n  \"text_clipboard\": {},\n  \"shell\": {},\n  \"do_not_disturb\": {}\n}}\n",
      s.TextClipboard, s.Shell, s.DoNotDisturb);
}

Store::Store(std::string path, Settings saved) : path_(std::move(path)), saved_(saved) {}

Settings Store::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Do-not-disturb has no override, so its saved value is always the effective one.
  return Settings{overrides_.TextClipboard.value_or(saved_.TextClipboard),
                  overrides_.Shell.value_or(saved_.Shell), saved_.DoNotDisturb};
}

void Store::Override(const Overrides& overrides) {
  std::lock_guard<std::mutex> lock(mu_);
  overrides_ = overrides;
}

base::Error Store::Set(bool textClipboard, bool shell, bool doNotDisturb) {
  std::lock_guard<std::mutex> lock(mu_);
  if (path_.empty()) return base::Error("settings cannot be changed");
  Settings saved = saved_;
  Overrides overrides = overrides_;
  // Only a setting the person actually changed replaces its override.
  if (textClipboard != overrides_.TextClipboard.value_or(saved_.TextClipboard)) {
    saved.TextClipboard = textClipboard;
    overrides.TextClipboard.reset();
  }
  if (shell != overrides_.Shell.value_or(saved_.Shell)) {
    saved.Shell = shell;
    overrides.Shell.reset();
  }
  // Do-not-disturb is always saved exactly as given.
  saved.DoNotDisturb = doNotDisturb;
  // The file's folder is created first, so the first save works even where no settings were ever
  // written.
  KIV_RETURN_IF_ERROR(base::MakeDirs(folderOf(path_)));
  KIV_RETURN_IF_ERROR(base::WriteFileAtomic(path_, Encode(saved), kTempPattern, 0600));
  saved_ = saved;
  overrides_ = overrides;
  return base::Error();
}

Opened Open(const std::string& path) {
  // What a killed Set left behind.
  base::RemoveStaleTemps(folderOf(path), kTempPattern);
  // Starts from the defaults, so every failure below still leaves a usable store.
  Opened opened{std::make_unique<Store>(path, Settings{}), base::Error()};
  base::Result<std::optional<Settings>> read = readSettings(path);
  if (!read.ok()) {
    const base::Error cause = read.error();
    opened.err = base::Error::WrapText(
        cause, fmt::format("settings {}: {}; using defaults", path, cause.Text()));
  } else if (*read) {
    opened.store = std::make_unique<Store>(path, **read);
  }
  return opened;
}

// An empty path makes every Set fail, so these values change only through Override.
std::unique_ptr<Store> Fixed() { return std::make_unique<Store>("", Settings{true, false, false}); }

}  // namespace kiv::macsettings
