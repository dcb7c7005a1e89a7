#ifndef KIV_SIM_SCENE_JOURNAL_H_
#define KIV_SIM_SCENE_JOURNAL_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/scene.h"

namespace kiv::sim {

// What the simulated window server and menu bar show, written for someone in
// another process (the KIV_SIM file's "scene_journal"): one JSON object a
// line, appended to a regular file of mode 0600 as AppendJournalLine keeps
// it (sim/journal.h), each line written whole, so a reader never sees half a
// line. Every line starts with "t_ms" (the milliseconds since the process
// started) and "event":
//
//   window   a window was shown or hidden: "id", "shown", "title" and
//            "controls" (each control that is not hidden: its visible text,
//            a checkbox's state)
//   control  a control of a shown window came up or changed its text or
//            state: "window", "id", "text", "enabled" (and "on" for a
//            checkbox)
//   menu     a status item's menu, icon or tooltip changed: "item", "lines"
//            ("title", "kind" as the menu's owner tags it, 1 for a
//            separator, "enabled", "checked"), "icon", "tooltip"
//   act      the person did an act of their script, or gave up waiting for
//            its target: "verb", "target", "done"
//   beep, url ("url"), notice ("title", "text")
//
// A secure text field's text is written as "••••", never as it stands.
// Without a path nothing is written. Thread-safe.
class SceneJournal {
 public:
  // The journal named by the KIV_SIM file.
  static SceneJournal& Get();

  SceneJournal() = default;
  SceneJournal(const SceneJournal&) = delete;
  SceneJournal& operator=(const SceneJournal&) = delete;

  // Writes to path from now on (empty: nowhere) and forgets what was shown.
  // For tests.
  void SetPath(std::string path);
  bool On() const;

  // Writes what changed since the last look. The scene calls it after every
  // change, on the main thread, holding its lock.
  void Observe(const std::map<std::string, AppWindow>& windows,
               const std::map<std::string, StatusItem>& items);
  // Forgets what was shown, as the scene does on Reset.
  void Forget();

  // Writes one event line with the given members after "t_ms" and "event".
  void Write(const std::string& event, const nlohmann::ordered_json& members = {});
  void Act(const std::string& verb, const std::string& target, bool done);

 private:
  struct ControlSeen {
    nlohmann::ordered_json value;
    bool enabled = true;
    bool operator==(const ControlSeen&) const = default;
  };
  struct WindowSeen {
    bool shown = false;
    std::map<std::string, ControlSeen> controls;
  };

  void observeWindow(const AppWindow& w);
  void observeItem(const StatusItem& item);

  mutable std::mutex mu_;
  std::string path_;
  std::map<std::string, WindowSeen> windows_;
  std::map<std::string, nlohmann::ordered_json> menus_;
};

}  // namespace kiv::sim

#endif  // KIV_SIM_SCENE_JOURNAL_H_
