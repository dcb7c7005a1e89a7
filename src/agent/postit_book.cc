/*
 * Opens the post-it book in the identity directory. An unreadable directory takes the same path as
 * a failed open, so either case logs once and yields null.
 */
#include "agent/postit_book.h"

#include <string>

#include "agent/host.h"
#include "base/gofmt.h"
#include "base/log.h"

namespace kiv::agent {

std::shared_ptr<postit::Book> openPostit() {
  base::Result<std::string> dir = identityDirectory();
  base::Result<std::shared_ptr<postit::Book>> book =
      dir.ok() ? postit::Open(*dir) : base::Result<std::shared_ptr<postit::Book>>(dir.error());
  if (!book.ok()) {
    base::Logf("[POSTIT] unreadable, no post-it this launch: {}", book.error());
    return nullptr;
  }
  return *book;
}

}  // namespace kiv::agent
