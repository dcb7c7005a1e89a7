#include "agent/option_labels.h"

#include <map>

namespace kiv::agent {

std::function<std::string(const std::string&, const std::string&)> optionLabelHook =
    [](const std::string&, const std::string&) { return std::string(); };

namespace {

const std::vector<Option>& table() {
  static const std::vector<Option> kTable = {
      {"banner",
       "Open the agent's card here when a viewer connects.",
       true,
       false,
       {"Show connection banner", "", "", ""}},
      {"text_clipboard",
       "Copy plain text between this computer and viewers.",
       true,
       false,
       {"Share text clipboard", "Share text clipboard", "Share text clipboard", "Text clipboard"}},
      {"grayscale_fonts",
       "Standard grayscale smoothing while sharing.",
       false,
       false,
       {"Grayscale font smoothing", "Grayscale font smoothing", "", ""}},
      {"shell",
       "Allow a remote shell session.",
       false,
       false,
       {"PowerShell access", "Shell access", "Shell access", ""}},
      {"silent",
       "Run setup without pages or questions.",
       false,
       true,
       {"Silent", "Silent", "", ""}},
  };
  return kTable;
}

}  // namespace

const std::string& Option::Label(Target target) const {
  return Labels.at(static_cast<size_t>(target));
}

std::vector<Option> All() { return table(); }

void useOptionLabels() {
  static const std::map<std::string, Target> kTargets = {
      {"service", 0}, {"portable", 1}, {"mac", 2}};
  optionLabelHook = [](const std::string& target, const std::string& key) {
    auto found = kTargets.find(target);
    if (found == kTargets.end()) return std::string();
    for (const Option& option : All()) {
      if (option.Key == key) return option.Label(found->second);
    }
    return std::string();
  };
}

}  // namespace kiv::agent
