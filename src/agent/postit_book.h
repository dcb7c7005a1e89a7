#ifndef KIV_AGENT_POSTIT_BOOK_H_
#define KIV_AGENT_POSTIT_BOOK_H_

#include <memory>

#include "postit/book.h"

namespace kiv::agent {

// Opens the agent's shared post-it book in the identity directory, once at
// launch, for the post-it panel and every session. When the directory or
// the book cannot be had, logs "[POSTIT] unreadable, no post-it this launch:
// %v" and answers none: the agent runs without a post-it until the next
// launch.
std::shared_ptr<postit::Book> openPostit();

}  // namespace kiv::agent

#endif  // KIV_AGENT_POSTIT_BOOK_H_
