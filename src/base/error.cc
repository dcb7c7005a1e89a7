/*
 * Implements Error as a shared pointer to an immutable Impl, where a null pointer means no error.
 * Wrapping links an error to one cause, joining links it to several, and typed errors carry a
 * detail pointer tagged with its type. Is and FindTyped search depth first, through the cause and
 * then the joined list. Errors match by Impl identity, so each sentinel is built once and kept.
 */
#include "base/error.h"

namespace kiv::base {

struct Error::Impl {
  std::string text;
  Error cause;
  std::vector<Error> joined;
  std::shared_ptr<const void> detail;
  std::type_index detailType = std::type_index(typeid(void));
};

Error::Error(std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl_ = std::move(impl);
}

Error Error::Sentinel(std::string text) { return Error(std::move(text)); }

Error Error::Wrap(const Error& cause, std::string_view prefix) {
  // Wrapping no error gives no error; otherwise the text is the prefix, a colon and a space, then
  // the cause's text.
  if (!cause) return {};
  std::string text(prefix);
  text += ": ";
  text += cause.Text();
  return WrapText(cause, std::move(text));
}

Error Error::WrapText(const Error& cause, std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->cause = cause;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::Join(const std::vector<Error>& errors) {
  std::vector<Error> set;
  for (const Error& e : errors) {
    if (e) set.push_back(e);
  }
  // Empty entries are dropped; if none is left the result is no error, and a single one is
  // returned as is, so it still matches by identity.
  if (set.empty()) return {};
  if (set.size() == 1) return set.front();
  auto impl = std::make_shared<Impl>();
  for (const Error& e : set) {
    // A newline goes between each pair of texts, none before the first.
    if (!impl->text.empty()) impl->text += '\n';
    impl->text += e.Text();
  }
  impl->joined = std::move(set);
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

Error Error::MakeTyped(std::shared_ptr<const void> detail, std::type_index type, std::string text) {
  auto impl = std::make_shared<Impl>();
  impl->text = std::move(text);
  impl->detail = std::move(detail);
  impl->detailType = type;
  return Error(std::shared_ptr<const Impl>(std::move(impl)));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return impl_ ? impl_->text : kEmpty;
}

Error Error::Unwrap() const { return impl_ ? impl_->cause : Error(); }

bool Error::Is(const Error& target) const {
  // Null on either side matches only when both are null, so an empty Error is only of another
  // empty Error.
  if (!impl_ || !target.impl_) return impl_ == target.impl_;
  // Matching is by Impl identity: two errors built separately with equal text do not match.
  if (impl_ == target.impl_) return true;
  if (impl_->cause.Is(target)) return true;
  for (const Error& e : impl_->joined) {
    if (e.Is(target)) return true;
  }
  return false;
}

const void* Error::FindTyped(std::type_index type) const {
  if (!impl_) return nullptr;
  if (impl_->detail && impl_->detailType == type) return impl_->detail.get();
  if (const void* found = impl_->cause.FindTyped(type)) return found;
  for (const Error& e : impl_->joined) {
    if (const void* found = e.FindTyped(type)) return found;
  }
  return nullptr;
}

// The sentinel is allocated and never freed, so its reference stays valid even during static
// destruction, and every call returns the same Impl for Is to compare.
#define KIV_SENTINEL(name, text)                                      \
  const Error& name() {                                               \
    static const Error& sentinel = *new Error(Error::Sentinel(text)); \
    return sentinel;                                                  \
  }

KIV_SENTINEL(ErrEOF, "EOF")
KIV_SENTINEL(ErrUnexpectedEOF, "unexpected EOF")
KIV_SENTINEL(ErrTimeout, "i/o timeout")
KIV_SENTINEL(ErrClosed, "use of closed network connection")
KIV_SENTINEL(ErrCanceled, "context canceled")
KIV_SENTINEL(ErrDeadlineExceeded, "context deadline exceeded")
KIV_SENTINEL(ErrShortWrite, "short write")

#undef KIV_SENTINEL

}  // namespace kiv::base
