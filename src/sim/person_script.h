#ifndef KIV_SIM_PERSON_SCRIPT_H_
#define KIV_SIM_PERSON_SCRIPT_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kiv::sim {

// One act of the person's script (the KIV_SIM file's "person"): a verb, what
// it acts on, and its timing. Verbs and their targets:
//   click       Target: a control ID; once visible and enabled
//   type        Target: a text field's ID, Text what goes in; once visible
//   return, escape   the key window's control with that key equivalent
//   close       Target: a window ID; its close button, once it is visible
//   menu        Target: a menu line's title; once a status item's menu has
//               such a line, enabled
//   menu_index  Index: the line at that index of the status item's menu
//   type_text   Target: a text view's ID, Text what is typed; once the view
//               is registered
//   wait_ms     WaitFor: does nothing for that long
//   quit        the application, once there is one; without one (the
//               menu-bar agent), the process once it catches SIGTERM
// An act that repeats the act before it (the same verb and target) on a
// window waits until that window has gone and come back, so it never acts
// twice on one showing: two clicks on Allow answer two requests.
struct PersonAct {
  std::string Verb;
  std::string Target;
  std::string Text;
  size_t Index = 0;
  base::Duration WaitFor{};
  // How long after the target is ready the person acts, and how long they
  // wait for it before they give the act up.
  base::Duration Delay{};
  base::Duration Timeout = std::chrono::seconds(30);
};

// The acts of a "person" list, or why the list is malformed ("person[2]
// has no act"): each must be an object with exactly one verb and nothing but
// "delay_ms" and "timeout_ms" beside it.
base::Error ParsePersonActs(const nlohmann::json& list, std::vector<PersonAct>* out);

// Performs the acts in order on the calling thread, through the person
// functions (sim/person.h), each posted to MainQueue::Get() as a click is.
// Waits for each target by the scene's change notices, for at most the act's
// timeout on clock; an act whose target did not come is skipped. Each act is
// journalled (SceneJournal) as done once the main queue has run it, or as
// skipped.
void RunPersonActs(const std::vector<PersonAct>& acts, base::Clock& clock);

// Starts the script of the KIV_SIM file on a thread of the simulator's own,
// once; nothing without acts. Called when the process's main loop starts:
// only a process with a main loop has a person in front of it.
void StartPersonScript();

}  // namespace kiv::sim

#endif  // KIV_SIM_PERSON_SCRIPT_H_
