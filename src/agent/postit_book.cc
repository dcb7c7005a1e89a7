#include "agent/postit_book.h"

#include <dirent.h>

#include <cerrno>
#include <string>

#include "agent/host.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"

namespace kiv::agent {
namespace {

base::Error readable(const std::string& dir) {
  DIR* opened = opendir(dir.c_str());
  if (opened == nullptr) {
    return errno == ENOENT ? base::Error() : base::PathError("open", dir, errno);
  }
  closedir(opened);
  return {};
}

}  // namespace

std::shared_ptr<postit::Book> openPostit() {
  base::Result<std::string> dir = identityDirectory();
  base::Error err = dir.ok() ? readable(*dir) : dir.error();
  if (err) base::Logf("[POSTIT] unreadable, no post-it this launch: {}", err);
  return nullptr;
}

}  // namespace kiv::agent
