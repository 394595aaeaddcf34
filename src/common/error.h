#pragma once
// Error value of every fallible operation: a message, optionally wrapping the error that caused it.

#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vorda {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The message of a wrapping error already contains the cause's text (as Go's %w does);
  // the cause is kept so callers can inspect the original.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const noexcept {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

  // "context: cause"
  static Error wrap(std::string_view context, Error cause) {
    std::string msg(context);
    msg += ": ";
    msg += cause.message();
    return Error(std::move(msg), std::move(cause));
  }

  friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// The outcome of a fallible operation: a value or the Error that prevented it. It cannot be
// dropped unnoticed; a caller that means to ignore it writes `(void)` with a comment saying why.
// Everything else is std::expected's own interface (has_value, operator bool, value, error, *, ->,
// value_or); it is built from a value, from fail(...) or from std::unexpected<Error>.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Result of an operation that yields nothing but success; `Status{}` is success.
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The system's text for an errno value (the current errno by default).
inline std::string errnoText(int err = errno) { return std::strerror(err); }

}  // namespace vorda

template <>
struct fmt::formatter<vorda::Error> : fmt::formatter<std::string_view> {
  auto format(const vorda::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
