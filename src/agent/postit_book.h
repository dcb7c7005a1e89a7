#ifndef KIV_AGENT_POSTIT_BOOK_H_
#define KIV_AGENT_POSTIT_BOOK_H_

#include <memory>

namespace kiv::postit {
class Book;
}  // namespace kiv::postit

namespace kiv::agent {

// Opens the agent's shared post-it book from the identity directory for the
// serving loop and the post-it panel. The post-it store is not part of this
// build, so there is no book yet: the answer is always none, and only when
// the identity directory cannot be found or read is that logged, as
// "[POSTIT] unreadable, no post-it this launch: %v". A directory that does
// not exist yet is no fault.
std::shared_ptr<postit::Book> openPostit();

}  // namespace kiv::agent

#endif  // KIV_AGENT_POSTIT_BOOK_H_
