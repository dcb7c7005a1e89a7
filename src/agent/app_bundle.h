#ifndef KIV_AGENT_APP_BUNDLE_H_
#define KIV_AGENT_APP_BUNDLE_H_

#include <string>

namespace kiv::agent {

// The application bundle that holds the executable at path in its
// Contents/MacOS folder: the folder two levels above the executable's
// folder, when the folders are named "MacOS" and "Contents" and the bundle's
// name has the extension ".app" (its text from the last "." on, so ".app"
// alone counts). "" for any other path.
std::string bundleOf(const std::string& path);

// The application bundle of the running executable, links resolved, or ""
// when it runs from anywhere else.
std::string appBundle();

}  // namespace kiv::agent

#endif  // KIV_AGENT_APP_BUNDLE_H_
