#pragma once
// Error values and Result<T>: every fallible call returns one; nothing is thrown across modules.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace norvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // `message` is the full text, normally ending in the cause's own text.
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }
  bool Contains(std::string_view text) const { return message_.find(text) != std::string::npos; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: cause", keeping the cause inspectable (Go's fmt.Errorf("prefix: %w", cause)).
inline Error Wrap(std::string_view prefix, const Error& cause) {
  return Error(fmt::format("{}: {}", prefix, cause.message()), cause);
}

// A wrapping text where the cause does not simply follow a colon; `{}` in `f` are the args
// and the caller places cause.message() among them.
template <class... Args>
Error WrapText(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), cause);
}

}  // namespace norvane

template <>
struct fmt::formatter<norvane::Error> : fmt::formatter<std::string_view> {
  auto format(const norvane::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
