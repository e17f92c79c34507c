// Errors as values. An Error carries its message, optionally the error it wraps (kept
// retrievable, as %w does in Errorf) and optionally one typed payload (for example an ST
// runtime fault), so callers can ask "is, or wraps, an error with payload P".
#ifndef NORV_BASE_ERROR_H_
#define NORV_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

namespace norv::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The whole text, as it is printed ("package x: ...").
  const std::string& Message() const { return message_; }
  // The wrapped error, or null.
  const Error* Cause() const { return cause_.get(); }

  // Attaches a typed payload to this error (replacing any earlier payload of this error).
  template <class P>
  Error WithPayload(P payload) && {
    payload_ = std::make_shared<const P>(std::move(payload));
    payload_type_ = &typeid(P);
    return std::move(*this);
  }
  template <class P>
  Error WithPayload(P payload) const& {
    Error copy = *this;
    return std::move(copy).WithPayload(std::move(payload));
  }

  // The payload of type P of this error or of the first error in its cause chain that
  // has one; null when none has.
  template <class P>
  const P* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->payload_type_ != nullptr && *e->payload_type_ == typeid(P)) {
        return static_cast<const P*>(e->payload_.get());
      }
    }
    return nullptr;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> payload_;
  const std::type_info* payload_type_ = nullptr;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for the failing side of a Result: `return base::Fail("bad")`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace norv::base

#endif  // NORV_BASE_ERROR_H_
