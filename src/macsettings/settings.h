#ifndef KIV_MACSETTINGS_SETTINGS_H_
#define KIV_MACSETTINGS_SETTINGS_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace kiv::macsettings {

// The agent's three switches as settings.json keeps them, in the file's order.
// The defaults are those of a missing file.
struct Settings {
  bool TextClipboard = true;  // "text_clipboard"
  bool Shell = false;         // "shell"
  bool DoNotDisturb = true;   // "do_not_disturb"

  bool operator==(const Settings&) const = default;
};

// The command-line overrides of one launch; an absent value leaves the saved
// one in effect. Do-not-disturb has none.
struct Overrides {
  std::optional<bool> TextClipboard;
  std::optional<bool> Shell;

  bool operator==(const Overrides&) const = default;
};

// The file's exact bytes for s: two-blank indentation, one key a line in
// field order, and a final line break.
std::string Encode(const Settings& s);

// The saved settings of the agent, with the overrides of this launch laid
// over them. One per process, shared by every reader; thread-safe.
class Store {
 public:
  // A store for the file at path (empty: no file, nothing can be saved).
  Store(std::string path, Settings saved);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The effective values: each override where one is set, else the saved
  // value. Read under the store's lock, so never a mixture of two saves.
  Settings Snapshot() const;

  // Replaces this launch's overrides.
  void Override(const Overrides& overrides);

  // Saves the wanted values. A value equal to its effective value keeps the
  // saved value and its override; any other value is saved and drops its
  // override. The file is rewritten atomically in every case; on failure
  // nothing changes, in memory or on disk. "settings cannot be changed" for a
  // store without a file.
  base::Error Set(bool textClipboard, bool shell, bool doNotDisturb);

 private:
  const std::string path_;
  mutable std::mutex mu_;
  Settings saved_;
  Overrides overrides_;
};

// What Open gives: a store that is always usable, and the reason the file
// could not be used, if any (to be logged as "[SETTINGS] %v").
struct Opened {
  std::unique_ptr<Store> store;
  base::Error err;
};

// Reads the settings file at path, at most 4096 bytes. A missing file gives
// the defaults silently; an oversized, unreadable or damaged one gives the
// defaults and "settings PATH: REASON; using defaults".
Opened Open(const std::string& path);

// The Drophelp edition's store without a file: text clipboard on, shell off,
// do-not-disturb off.
std::unique_ptr<Store> Fixed();

}  // namespace kiv::macsettings

#endif  // KIV_MACSETTINGS_SETTINGS_H_
