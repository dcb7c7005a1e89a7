/*
 * Joins Requests to the menu-bar panel: showRequest and hideRequest forward to the C entry points,
 * and MenuBarRequests builds a Requests whose show, hide and clock are these and the given clock.
 */
#include "agentui/request_panel.h"

#include <string>
#include <utility>

#include "agentui/native.h"

namespace kiv::agentui {

void showRequest(const RequestPrompt& prompt) {
  const std::string countdown = prompt.Countdown();
  kiv_request_show(prompt.ID, prompt.Peer.c_str(), prompt.Address.c_str(), countdown.c_str());
}

void hideRequest(uint64_t id) { kiv_request_hide(id); }

std::unique_ptr<Requests> MenuBarRequests(std::function<bool()> enabled, base::Clock& clock) {
  RequestsConfig config;
  config.enabled = std::move(enabled);
  config.show = showRequest;
  config.hide = hideRequest;
  config.clock = &clock;
  return std::make_unique<Requests>(std::move(config));
}

}  // namespace kiv::agentui
