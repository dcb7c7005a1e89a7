#include "sim/person_script.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "sim/main_queue.h"
#include "sim/person.h"
#include "sim/scene.h"
#include "sim/scene_journal.h"
#include "sim/state.h"
#include "sim/text_view.h"

namespace kiv::sim {

using nlohmann::json;

namespace {

// What a verb's value must be.
enum class Shape { Text, Pair, True, Index, Millis };

struct Verb {
  const char* name;
  Shape shape;
};

constexpr Verb kVerbs[] = {{"click", Shape::Text},       {"type", Shape::Pair},
                           {"return", Shape::True},      {"escape", Shape::True},
                           {"close", Shape::Text},       {"menu", Shape::Text},
                           {"menu_index", Shape::Index}, {"type_text", Shape::Pair},
                           {"wait_ms", Shape::Millis},   {"quit", Shape::True}};

// A day: longer waits are mistakes, not scripts.
constexpr int64_t kMaxMillis = 24 * 60 * 60 * 1000;

const Verb* findVerb(const std::string& name) {
  for (const Verb& v : kVerbs) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

base::Error millis(const json& v, const std::string& where, base::Duration* out) {
  if (!v.is_number_integer() || v.get<int64_t>() < 0 || v.get<int64_t>() > kMaxMillis) {
    return base::Error(
        fmt::format("{} is not a number of milliseconds from 0 to {}", where, kMaxMillis));
  }
  *out = std::chrono::milliseconds(v.get<int64_t>());
  return base::Error();
}

base::Error verbValue(const Verb& verb, const json& v, const std::string& where, PersonAct* act) {
  switch (verb.shape) {
    case Shape::Text:
      if (!v.is_string() || v.get<std::string>().empty()) {
        return base::Error(where + " is not a non-empty text");
      }
      act->Target = v.get<std::string>();
      return base::Error();
    case Shape::Pair:
      if (!v.is_array() || v.size() != 2 || !v[0].is_string() || !v[1].is_string() ||
          v[0].get<std::string>().empty()) {
        return base::Error(where + " is not a list of an ID and a text");
      }
      act->Target = v[0].get<std::string>();
      act->Text = v[1].get<std::string>();
      return base::Error();
    case Shape::True:
      if (!v.is_boolean() || !v.get<bool>()) return base::Error(where + " is not true");
      return base::Error();
    case Shape::Index:
      if (!v.is_number_integer() || v.get<int64_t>() < 0) {
        return base::Error(where + " is not an index from 0");
      }
      act->Index = static_cast<size_t>(v.get<int64_t>());
      act->Target = std::to_string(act->Index);
      return base::Error();
    case Shape::Millis:
      return millis(v, where, &act->WaitFor);
  }
  return base::Error();
}

base::Error parseAct(const json& v, size_t index, PersonAct* act) {
  const std::string where = fmt::format("person[{}]", index);
  if (!v.is_object()) return base::Error(where + " is not an object");
  const Verb* verb = nullptr;
  for (const auto& [key, value] : v.items()) {
    if (key == "delay_ms" || key == "timeout_ms") continue;
    const Verb* found = findVerb(key);
    if (found == nullptr)
      return base::Error(fmt::format("{} has no act called \"{}\"", where, key));
    if (verb != nullptr) return base::Error(where + " has more than one act");
    verb = found;
  }
  if (verb == nullptr) return base::Error(where + " has no act");
  act->Verb = verb->name;
  if (base::Error err = verbValue(*verb, v[verb->name], where + "." + verb->name, act)) return err;
  if (v.contains("delay_ms")) {
    if (base::Error err = millis(v["delay_ms"], where + ".delay_ms", &act->Delay)) return err;
  }
  if (v.contains("timeout_ms")) {
    if (base::Error err = millis(v["timeout_ms"], where + ".timeout_ms", &act->Timeout)) return err;
  }
  return base::Error();
}

// The window that shows the control, when one does and fits holds.
std::optional<AppWindow> shownControl(const std::string& id,
                                      const std::function<bool(const Control&)>& fits) {
  for (const AppWindow& w : Scene::Get().Windows()) {
    if (!w.Visible) continue;
    const Control* c = w.Find(id);
    if (c != nullptr && !c->Hidden && c->Enabled && fits(*c)) return w;
  }
  return std::nullopt;
}

// The key window, when it has an enabled control with that key equivalent.
std::optional<AppWindow> keyControl(const std::string& key) {
  std::optional<AppWindow> w = Scene::Get().FindWindow(Scene::Get().KeyWindow());
  if (!w || !w->Visible) return std::nullopt;
  for (const Control& c : w->Controls) {
    if (c.KeyEquivalent == key && c.Enabled && !c.Hidden && c.Action) return w;
  }
  return std::nullopt;
}

// The first status item whose menu has a line that pick takes and that can
// be chosen; empty when none has.
std::string menuWith(const std::function<bool(size_t, const MenuLine&)>& pick) {
  for (const StatusItem& item : Scene::Get().StatusItems()) {
    for (size_t i = 0; i < item.Menu.size(); ++i) {
      const MenuLine& line = item.Menu[i];
      if (!pick(i, line)) continue;
      if (!line.Separator && line.Enabled && line.Action) return item.ID;
      break;
    }
  }
  return "";
}

// What an act did: on which showing of which window, when it acted on one.
struct Acted {
  std::string verb;
  std::string target;
  std::string window;
  uint64_t showing = 0;
};

// The person's move once the act's target is there, and the window it acts
// on (none for menus, text views and quitting).
struct Move {
  std::function<void()> run;
  std::optional<AppWindow> window;
};

std::optional<Move> onWindow(std::optional<AppWindow> window, std::function<void()> run) {
  if (!window) return std::nullopt;
  return Move{std::move(run), std::move(window)};
}

// The move; none while the target is not there.
std::optional<Move> ready(const PersonAct& act) {
  const std::string& target = act.Target;
  const std::string& text = act.Text;
  if (act.Verb == "click") {
    return onWindow(shownControl(target, [](const Control& c) { return bool(c.Action); }),
                    [target] { person::Click(target); });
  }
  if (act.Verb == "type") {
    return onWindow(shownControl(target,
                                 [](const Control& c) {
                                   return c.Kind == "field" || c.Kind == "secureField";
                                 }),
                    [target, text] { person::Type(target, text); });
  }
  if (act.Verb == "return") return onWindow(keyControl("\r"), [] { person::PressReturn(); });
  if (act.Verb == "escape") return onWindow(keyControl("\x1b"), [] { person::PressEscape(); });
  if (act.Verb == "close") {
    std::optional<AppWindow> w = Scene::Get().FindWindow(target);
    if (!w || !w->Visible || !w->Closable()) return std::nullopt;
    return onWindow(w, [target] { person::Close(target); });
  }
  if (act.Verb == "menu") {
    const std::string item = menuWith([&](size_t, const MenuLine& l) { return l.Title == target; });
    if (item.empty()) return std::nullopt;
    return Move{[item, target] { person::ChooseMenuLine(item, target); }, std::nullopt};
  }
  if (act.Verb == "menu_index") {
    const size_t index = act.Index;
    const std::string item = menuWith([index](size_t i, const MenuLine&) { return i == index; });
    if (item.empty()) return std::nullopt;
    return Move{[item, index] { person::ChooseMenuLine(item, index); }, std::nullopt};
  }
  if (act.Verb == "type_text") {
    if (!TextViewRegistered(target)) return std::nullopt;
    return Move{[target, text] { person::TypeText(target, text); }, std::nullopt};
  }
  if (act.Verb == "quit") {
    if (!Scene::Get().App() && !person::TakesSigterm()) return std::nullopt;
    return Move{[] { person::Quit(); }, std::nullopt};
  }
  return std::nullopt;
}

// Whether the move would do the previous act again on the same showing of
// its window, as a second click on Allow would answer one request twice
// while its panel is still going away; it waits for the next showing.
bool repeats(const PersonAct& act, const Move& move, const std::optional<Acted>& last) {
  return last && move.window && last->verb == act.Verb && last->target == act.Target &&
         last->window == move.window->ID && last->showing == move.window->Showing;
}

// Performs the act; what it did when it acted on a window's showing.
std::optional<Acted> perform(const PersonAct& act, const std::optional<Acted>& last,
                             base::Signal& changed, base::Clock& clock) {
  if (act.Verb == "wait_ms") {
    clock.Sleep(act.WaitFor);
    SceneJournal::Get().Act(act.Verb, act.Target, true);
    return std::nullopt;
  }
  const base::TimePoint deadline = clock.Now() + act.Timeout;
  std::optional<Move> move;
  while (!(move = ready(act)) || repeats(act, *move, last)) {
    if (base::Wait(changed, base::Until(clock, deadline)) == 1) {
      SceneJournal::Get().Act(act.Verb, act.Target, false);
      return std::nullopt;
    }
  }
  if (act.Delay > base::Duration::zero()) clock.Sleep(act.Delay);
  move->run();
  // Journalled from the main queue right after the act's own block, so the
  // line follows what the act changed on the screen.
  // The bound only guards against a main queue that is never served, so it
  // runs in real time: on the test's clock it would be a timer that the test
  // could take for the next act's.
  auto ran = std::make_shared<base::Event>();
  MainQueue::Get().Post([ran, verb = act.Verb, target = act.Target] {
    SceneJournal::Get().Act(verb, target, true);
    ran->Set();
  });
  base::Wait(*ran, base::After(base::SystemClock(), act.Timeout));
  if (!move->window) return std::nullopt;
  return Acted{act.Verb, act.Target, move->window->ID, move->window->Showing};
}

}  // namespace

base::Error ParsePersonActs(const json& list, std::vector<PersonAct>* out) {
  if (!list.is_array()) return base::Error("person is not a list");
  std::vector<PersonAct> acts(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (base::Error err = parseAct(list[i], i, &acts[i])) return err;
  }
  *out = std::move(acts);
  return base::Error();
}

void RunPersonActs(const std::vector<PersonAct>& acts, base::Clock& clock) {
  std::shared_ptr<base::Signal> changed = Scene::Get().Watch();
  std::optional<Acted> last;
  for (const PersonAct& act : acts) last = perform(act, last, *changed, clock);
}

void StartPersonScript() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<PersonAct> acts = State::Get().PersonActs();
    if (acts.empty()) return;
    // Never joined: the person stays in front of the Mac until the process
    // ends, which the main loop never lets happen by returning.
    static std::thread* person = new std::thread(
        [acts = std::move(acts)] { RunPersonActs(acts, MainQueue::Get().clock()); });
    (void)person;
  });
}

}  // namespace kiv::sim
