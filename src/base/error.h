#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vm {

// A tag that lets a caller recognise one particular error anywhere in a wrapped chain
// (cancellation, network loss). Compared by address: declare one `inline const ErrorKind`.
struct ErrorKind {
  std::string_view name;
};

// An error value: its full text, and optionally the error it wraps. A wrapping error's text is
// "own words: cause text", so the whole story reads left to right while the cause stays
// reachable for code that must recognise it.
class Error {
 public:
  explicit Error(std::string text, const ErrorKind* kind = nullptr)
      : text_(std::move(text)), kind_(kind) {}

  // "words: cause.text()", with `cause` kept as this error's cause; `kind` tags the wrapping error.
  static Error wrap(std::string words, Error cause, const ErrorKind* kind = nullptr);

  const std::string& text() const noexcept { return text_; }
  const Error* cause() const noexcept { return cause_.get(); }
  const ErrorKind* kind() const noexcept { return kind_; }

  // True when this error or any error it wraps, at any depth, carries `kind`.
  bool is(const ErrorKind& kind) const noexcept;

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}

inline std::unexpected<Error> fail(const ErrorKind& kind, std::string text) {
  return std::unexpected(Error(std::move(text), &kind));
}

template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
  return fail(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause` under words built from `format`: the result reads "words: cause text".
template <class... Args>
std::unexpected<Error> wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(
      Error::wrap(fmt::format(format, std::forward<Args>(args)...), std::move(cause)));
}

// Carried by a system error that says the disk (or the user's quota on it) is full, so that a
// flow can recognise a full disk however deep the failure sits.
inline const ErrorKind kNoSpaceLeft{"no space left"};

// An error from a failed system call, in the form "op path: reason" with the reason in lower
// case ("open /x/y: no such file or directory"). `errnum` is the errno value; ENOSPC and EDQUOT
// are tagged with kNoSpaceLeft.
Error systemError(std::string_view op, std::string_view path, int errnum);

// The reason text for an errno value, first letter in lower case.
std::string errnoText(int errnum);

}  // namespace vm
