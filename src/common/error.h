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

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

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
