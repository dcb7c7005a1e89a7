#ifndef KIV_BASE_ERROR_H_
#define KIV_BASE_ERROR_H_

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace kiv::base {

// An error value, or none. A default-constructed Error is "no error" and tests
// false; every other Error carries a text and may wrap a cause, join several
// errors, carry a typed detail, or be a sentinel compared by identity.
//
// Errors are immutable and cheap to copy (one shared pointer), so they may be
// handed between threads freely.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain error with this text.
  explicit Error(std::string text);

  // A sentinel: copies of it are recognised by Is() wherever they travel, also
  // when wrapped, regardless of texts that happen to be equal. The functions
  // that hand out a sentinel keep it on the heap and never destroy it, so
  // threads still running while the process exits may use it.
  static Error Sentinel(std::string text);

  // "prefix: cause". Returns no error when cause is none, so a call site can
  // wrap unconditionally.
  static Error Wrap(const Error& cause, std::string_view prefix);

  // An error with a text of the caller's choice that keeps cause available to
  // Is() and As(), for texts where the cause does not come last.
  static Error WrapText(const Error& cause, std::string text);

  // All errors that are set, texts joined by a line feed; none when no error
  // is set, and the one error itself when only one is.
  static Error Join(const std::vector<Error>& errors);

  // An error carrying a typed detail that As<T>() finds in a chain.
  template <class T>
  static Error Typed(T detail, std::string text);

  explicit operator bool() const { return impl_ != nullptr; }

  // The text, or "" for no error.
  const std::string& Text() const;

  // The error this one wraps directly, or none.
  Error Unwrap() const;

  // True when target (a sentinel or any error value) is this error, or one it
  // wraps or joins. Identity, not text, decides.
  bool Is(const Error& target) const;

  // The first typed detail of type T in the chain, or nullptr. The pointer
  // lives as long as any copy of this error.
  template <class T>
  const T* As() const;

  // Identity of the underlying value: two copies of one error compare equal.
  bool operator==(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  static Error MakeTyped(std::shared_ptr<const void> detail, std::type_index type, std::string text);
  const void* FindTyped(std::type_index type) const;

  std::shared_ptr<const Impl> impl_;
};

template <class T>
Error Error::Typed(T detail, std::string text) {
  return MakeTyped(std::make_shared<const T>(std::move(detail)), std::type_index(typeid(T)),
                   std::move(text));
}

template <class T>
const T* Error::As() const {
  return static_cast<const T*>(FindTyped(std::type_index(typeid(T))));
}

// The platform texts the system borrows, as sentinels shared by every component.
const Error& ErrEOF();                 // "EOF"
const Error& ErrUnexpectedEOF();       // "unexpected EOF"
const Error& ErrTimeout();             // "i/o timeout"
const Error& ErrClosed();              // "use of closed network connection"
const Error& ErrCanceled();            // "context canceled"
const Error& ErrDeadlineExceeded();    // "context deadline exceeded"
const Error& ErrShortWrite();          // "short write"

}  // namespace kiv::base

#endif  // KIV_BASE_ERROR_H_
