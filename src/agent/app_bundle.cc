#include "agent/app_bundle.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string_view>

namespace kiv::agent {
namespace {

// The folder of path, as a path's parent is named: "." for a bare name, "/"
// at the root; trailing slashes are dropped first.
std::string dirOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  path.resize(slash);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The last element of path; "/" for the root.
std::string baseOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The text of name from its last "." on, "" without one.
std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

std::string bundleOf(const std::string& path) {
  std::string macos = dirOf(path);
  std::string contents = dirOf(macos);
  std::string bundle = dirOf(contents);
  if (baseOf(macos) != "MacOS" || baseOf(contents) != "Contents") return "";
  if (extensionOf(baseOf(bundle)) != ".app") return "";
  return bundle;
}

std::string appBundle() {
  char reported[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", reported, sizeof(reported) - 1);
  if (n <= 0) return "";
  reported[n] = '\0';
  char resolved[PATH_MAX];
  std::string path = realpath(reported, resolved) ? resolved : reported;
  return bundleOf(path);
}

}  // namespace kiv::agent
