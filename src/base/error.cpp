/*
 * Builds error texts and the chain of causes behind them, and searches that chain for a kind.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace vm {

Error Error::wrap(std::string words, Error cause, const ErrorKind* kind) {
  Error wrapped(words + ": " + cause.text(), kind);
  // The cause's text was copied above, before this move empties it. Copies of the wrapping error
  // share this one constant cause.
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

bool Error::is(const ErrorKind& kind) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Addresses are compared, so two kinds with equal names stay distinct.
    if (e->kind_ == &kind) return true;
  }
  return false;
}

std::string errnoText(int errnum) {
  return lowerFirst(std::strerror(errnum));
}

Error systemError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += errnoText(errnum);
  const bool full = errnum == ENOSPC || errnum == EDQUOT;
  return Error(std::move(text), full ? &kNoSpaceLeft : nullptr);
}

}  // namespace vm
