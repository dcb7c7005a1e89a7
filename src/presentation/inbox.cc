/*
 * Guards the queue and its byte count with one mutex, and raises Ready only after the lock is
 * released: on each accepted Put, and on a Take that leaves messages behind.
 */
#include "presentation/inbox.h"

namespace kiv::presentation {

bool Inbox::Put(proto::AIPresentation message) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= kInboxMessages || bytes_ + message.Data.size() > kInboxBytes) return false;
    bytes_ += message.Data.size();
    items_.push_back(std::move(message));
  }
  ready_.Notify();
  return true;
}

std::optional<proto::AIPresentation> Inbox::Take() {
  std::optional<proto::AIPresentation> message;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    message = std::move(items_.front());
    items_.pop_front();
    bytes_ -= message->Data.size();
    more = !items_.empty();
  }
  if (more) ready_.Notify();
  return message;
}

}  // namespace kiv::presentation
