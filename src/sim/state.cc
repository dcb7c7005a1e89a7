/*
 * Reads the KIV_SIM configuration file into a Config and pushes a Config into the simulated
 * displays, windows, permissions, capture scripts and session flags. ParseConfig starts from
 * DefaultConfig and overlays what the JSON holds. A member that is absent or null keeps its
 * default, and the first wrong type or out-of-range value stops parsing with an Error naming its
 * place, such as "displays[0].width". State::Get builds the single State on first use from the
 * file named by KIV_SIM. If loading fails, the error is printed to stderr and kept, and the
 * defaults are used.
 */
#include "sim/state.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "base/files.h"

namespace kiv::sim {

using base::Error;
using nlohmann::json;

namespace {

// The members of one JSON object, read with type and range checks; where
// names the object in error texts ("displays[0]").
class Members {
 public:
  // Only a reference to the object is held, so a Members must not outlive the JSON it reads.
  Members(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  // An absent or null member leaves *out as it was and succeeds. NaN, infinity or anything below
  // min is out of range, and there is no upper bound. With min 1, a width of 0.5 gives
  // "displays[0].width is out of range".
  Error Number(const char* name, double* out, double min) const {
    const json* v = Find(name);
    if (v == nullptr) return Error();
    if (!v->is_number()) return Wrong(name, "a number");
    const double d = v->get<double>();
    if (!std::isfinite(d) || d < min) return Range(name);
    *out = d;
    return Error();
  }

  template <class T>
  Error Integer(const char* name, T* out, int64_t min, int64_t max) const {
    const json* v = Find(name);
    if (v == nullptr) return Error();
    if (!v->is_number_integer()) return Wrong(name, "a whole number");
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(max)) {
      return Range(name);
    }
    const int64_t n = v->get<int64_t>();
    if (n < min || n > max) return Range(name);
    *out = static_cast<T>(n);
    return Error();
  }

  Error Bool(const char* name, bool* out) const {
    const json* v = Find(name);
    if (v == nullptr) return Error();
    if (!v->is_boolean()) return Wrong(name, "true or false");
    *out = v->get<bool>();
    return Error();
  }

  bool Has(const char* name) const { return Find(name) != nullptr; }

 private:
  const json* Find(const char* name) const {
    auto it = object_.find(name);
    // A null member is treated as if it were not there.
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }
  Error Wrong(const char* name, const char* type) const {
    return Error(fmt::format("{}.{} is not {}", where_, name, type));
  }
  Error Range(const char* name) const {
    return Error(fmt::format("{}.{} is out of range", where_, name));
  }

  const json& object_;
  std::string where_;
};

// The file may be at most 1 MiB. Mode sizes and similar ints are kept within int32, and IDs within
// uint32.
constexpr size_t kMaxFile = 1 << 20;
constexpr int64_t kMaxInt = std::numeric_limits<int32_t>::max();
constexpr int64_t kMaxID = std::numeric_limits<uint32_t>::max();

Error ParseDisplay(const json& v, size_t index, Display* d) {
  const std::string where = fmt::format("displays[{}]", index);
  if (!v.is_object()) return Error(where + " is not an object");
  const Members m(v, where);
  // These defaults apply unless the JSON overrides them: the ID is the index plus one, and the
  // size is 1280 by 800.
  d->ID = static_cast<uint32_t>(index + 1);
  d->Width = 1280;
  d->Height = 800;
  KIV_RETURN_IF_ERROR(m.Integer("id", &d->ID, 1, kMaxID));
  KIV_RETURN_IF_ERROR(m.Number("x", &d->X, -1e9));
  KIV_RETURN_IF_ERROR(m.Number("y", &d->Y, -1e9));
  KIV_RETURN_IF_ERROR(m.Number("width", &d->Width, 1));
  KIV_RETURN_IF_ERROR(m.Number("height", &d->Height, 1));
  KIV_RETURN_IF_ERROR(m.Number("scale", &d->Scale, 0.01));
  // The mode defaults to points times scale, rounded: a width of 1440 at scale 2 gives 2880. It is
  // computed after width, height and scale are read but before mode_width and mode_height, so
  // explicit values win.
  d->ModeWidth = static_cast<int>(std::lround(d->Width * d->Scale));
  d->ModeHeight = static_cast<int>(std::lround(d->Height * d->Scale));
  KIV_RETURN_IF_ERROR(m.Integer("mode_width", &d->ModeWidth, 0, kMaxInt));
  KIV_RETURN_IF_ERROR(m.Integer("mode_height", &d->ModeHeight, 0, kMaxInt));
  KIV_RETURN_IF_ERROR(m.Integer("rotation", &d->Rotation, -360, 360));
  KIV_RETURN_IF_ERROR(m.Number("refresh_hz", &d->RefreshHz, 0));
  KIV_RETURN_IF_ERROR(m.Bool("primary", &d->Primary));
  KIV_RETURN_IF_ERROR(m.Bool("mirrored", &d->Mirrored));
  KIV_RETURN_IF_ERROR(m.Bool("still", &d->Still));
  // Even after every member passes its own check, the display is rejected when PixelSpaceFits says
  // no.
  if (!PixelSpaceFits(*d)) return Error(where + " has a pixel space no Mac has");
  return Error();
}

Error ParseWindow(const json& v, size_t index, Window* w) {
  const std::string where = fmt::format("windows[{}]", index);
  if (!v.is_object()) return Error(where + " is not an object");
  const Members m(v, where);
  // Unlike a display, a window needs an explicit id. A display of 0 and a size of 0 are both
  // allowed.
  if (!m.Has("id")) return Error(where + ".id is missing");
  KIV_RETURN_IF_ERROR(m.Integer("id", &w->ID, 1, kMaxID));
  KIV_RETURN_IF_ERROR(m.Integer("display", &w->DisplayID, 0, kMaxID));
  KIV_RETURN_IF_ERROR(m.Number("x", &w->X, -1e9));
  KIV_RETURN_IF_ERROR(m.Number("y", &w->Y, -1e9));
  KIV_RETURN_IF_ERROR(m.Number("width", &w->Width, 0));
  KIV_RETURN_IF_ERROR(m.Number("height", &w->Height, 0));
  KIV_RETURN_IF_ERROR(m.Integer("color", &w->Color, 0, 0xFFFFFF));
  return m.Bool("on_screen", &w->OnScreen);
}

Error ParseList(const json& root, const char* name, std::vector<Display>* out) {
  const auto it = root.find(name);
  if (it == root.end() || it->is_null()) return Error();
  if (!it->is_array()) return Error(fmt::format("{} is not a list", name));
  // The default display is dropped only when a list is given, so "displays": [] leaves no displays
  // at all.
  out->clear();
  std::set<uint32_t> ids;
  for (size_t i = 0; i < it->size(); ++i) {
    Display d;
    KIV_RETURN_IF_ERROR(ParseDisplay((*it)[i], i, &d));
    // Uniqueness is checked after defaults are applied. Entry 0 with "id": 2 clashes with entry 1
    // when entry 1 has no id, since entry 1 defaults to 2.
    if (!ids.insert(d.ID).second) return Error(fmt::format("displays[{}].id is not unique", i));
    out->push_back(d);
  }
  return Error();
}

// Unlike the display list, windows are appended without clearing what *out held.
Error ParseList(const json& root, const char* name, std::vector<Window>* out) {
  const auto it = root.find(name);
  if (it == root.end() || it->is_null()) return Error();
  if (!it->is_array()) return Error(fmt::format("{} is not a list", name));
  std::set<uint32_t> ids;
  for (size_t i = 0; i < it->size(); ++i) {
    Window w;
    KIV_RETURN_IF_ERROR(ParseWindow((*it)[i], i, &w));
    if (!ids.insert(w.ID).second) return Error(fmt::format("windows[{}].id is not unique", i));
    out->push_back(w);
  }
  return Error();
}

Error ParseRoot(const json& root, Config* config) {
  if (!root.is_object()) return Error("the file is not a JSON object");
  KIV_RETURN_IF_ERROR(ParseList(root, "displays", &config->Displays));
  KIV_RETURN_IF_ERROR(ParseList(root, "windows", &config->Windows));
  const auto perms = root.find("permissions");
  if (perms != root.end() && !perms->is_null()) {
    if (!perms->is_object()) return Error("permissions is not an object");
    const Members m(*perms, "permissions");
    KIV_RETURN_IF_ERROR(m.Bool("screen_recording", &config->ScreenRecording));
    KIV_RETURN_IF_ERROR(m.Bool("accessibility", &config->Accessibility));
  }
  const auto gui = root.find("gui_session");
  if (gui != root.end() && !gui->is_null()) {
    if (!gui->is_boolean()) return Error("gui_session is not true or false");
    config->GuiSession = gui->get<bool>();
  }
  const auto contrast = root.find("increase_contrast");
  if (contrast != root.end() && !contrast->is_null()) {
    if (!contrast->is_boolean()) return Error("increase_contrast is not true or false");
    config->IncreaseContrast = contrast->get<bool>();
  }
  const auto person = root.find("person");
  if (person != root.end() && !person->is_null()) {
    KIV_RETURN_IF_ERROR(ParsePersonActs(*person, &config->Person));
  }
  const auto journal = root.find("scene_journal");
  if (journal != root.end() && !journal->is_null()) {
    if (!journal->is_string()) return Error("scene_journal is not a text");
    config->SceneJournal = journal->get<std::string>();
  }
  // When no display is marked primary, the first one becomes primary. When several are marked,
  // they are left as they are.
  bool anyPrimary = false;
  for (const Display& d : config->Displays) anyPrimary = anyPrimary || d.Primary;
  if (!anyPrimary && !config->Displays.empty()) config->Displays.front().Primary = true;
  return Error();
}

}  // namespace

Config DefaultConfig() {
  Config config;
  Display d;
  d.ID = 1;
  d.Width = 1280;
  d.Height = 800;
  d.ModeWidth = 1280;
  d.ModeHeight = 800;
  d.Primary = true;
  config.Displays.push_back(d);
  return config;
}

base::Result<Config> ParseConfig(std::string_view text) {
  // Parsing without exceptions gives a discarded value for text that is not valid JSON.
  const json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) return Error("sim: the file is not valid JSON");
  Config config = DefaultConfig();
  if (Error err = ParseRoot(root, &config)) return Error::Wrap(err, "sim");
  return config;
}

base::Result<Config> LoadConfigFile(const std::string& path) {
  const std::string prefix = "sim: KIV_SIM file " + path;
  base::Result<std::string> text = base::ReadFileLimited(path, kMaxFile);
  if (!text.ok()) return Error::Wrap(text.error(), prefix);
  base::Result<Config> config = ParseConfig(*text);
  if (!config.ok()) {
    // The length of "sim: " is dropped from the front of ParseConfig's text so the path prefix
    // takes its place. For example, "sim: the file is not valid JSON" becomes "sim: KIV_SIM file
    // cfg.json: the file is not valid JSON".
    const std::string why = config.error().Text().substr(std::string_view("sim: ").size());
    return Error(prefix + ": " + why);
  }
  return config;
}

State::State() : initial_(DefaultConfig()) {
  const char* path = std::getenv("KIV_SIM");
  // An empty KIV_SIM is treated like an unset one. Either way the defaults are used.
  if (path != nullptr && *path != '\0') {
    base::Result<Config> loaded = LoadConfigFile(path);
    if (loaded.ok()) {
      initial_ = std::move(loaded).value();
    } else {
      loadError_ = loaded.error();
      std::fprintf(stderr, "%s\n", loadError_.Text().c_str());
    }
  }
  Reset(initial_);
}

State& State::Get() {
  // Built on the first call. C++ makes that first initialisation safe when several threads call at
  // once.
  static State state;
  return state;
}

void State::Reset(const Config& config) {
  // The uncapturable allowance is cleared on every reset, so a test that turned it on cannot pass
  // it on to the next one.
  displays_.AllowUncapturable(false);
  displays_.Reset(config.Displays, config.Windows);
  permissions_.Reset(config.ScreenRecording, config.Accessibility);
  capture_.ResetScripts();
  // The session flags are stored atomically, so other threads can read them without taking a lock.
  guiSession_.store(config.GuiSession);
  increaseContrast_.store(config.IncreaseContrast);
}

}  // namespace kiv::sim
