#ifndef KIV_SIM_DEFAULTS_H_
#define KIV_SIM_DEFAULTS_H_

#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"

// The account's user defaults as the simulated Mac keeps them: one JSON
// object of string values in
// $HOME/Library/Preferences/com.kivremote.agent.json, so what one run saves
// (a window's frame) is there for the next. Read and written whole on every
// call; any thread.
namespace kiv::sim::defaults {

// The file's path under $HOME, or the error of a missing $HOME.
base::Result<std::string> Path();

// The value under key; none when the file, the key or a string value is
// missing, or the file cannot be read as a JSON object.
std::optional<std::string> String(const std::string& key);

// Stores value under key, keeping the other keys, atomically.
base::Error SetString(const std::string& key, const std::string& value);

}  // namespace kiv::sim::defaults

#endif  // KIV_SIM_DEFAULTS_H_
