#ifndef KIV_SETUPOPTIONS_OPTIONS_H_
#define KIV_SETUPOPTIONS_OPTIONS_H_

#include <array>
#include <string>
#include <vector>

namespace kiv::setupoptions {

// An index 0 to 3 into an option's labels, one per setup target.
using Target = int;

// One row of the product's setup option table.
struct Option {
  std::string Key;
  std::string Help;
  bool DefaultOn = false;
  bool SetupOnly = false;
  std::array<std::string, 4> Labels;

  // The label for target 0 to 3 (empty where the table has none); callers
  // pass only those targets.
  const std::string& Label(Target target) const;
};

// A fresh copy of the setup option table in table order; changing the copy
// leaves the table as it is.
std::vector<Option> All();

}  // namespace kiv::setupoptions

#endif  // KIV_SETUPOPTIONS_OPTIONS_H_
