#include "setupoptions/options.h"

namespace kiv::setupoptions {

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

}  // namespace kiv::setupoptions
