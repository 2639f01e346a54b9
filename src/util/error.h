// Error value with a chain of context messages, used at the application edge.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace util {

// `chain` holds the messages outermost first; the last one is the root cause.
struct Error {
  std::vector<std::string> chain;

  Error() = default;
  explicit Error(std::string message) { chain.push_back(std::move(message)); }

  // Wraps this error in one more (outer) context message.
  Error context(std::string message) && {
    chain.insert(chain.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  // All messages, outermost first, joined by ": ".
  std::string long_text() const;
  // The outermost message alone: what log fields and frames carry.
  std::string short_text() const { return chain.empty() ? std::string() : chain.front(); }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// Adds a context message to the error of a failed result, leaves a success alone.
template <class T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(message)));
  return r;
}

// "<strerror> (os error N)", the way system failures are shown throughout.
std::string os_error_text(int err);
// An error whose root cause is errno `err`.
Error os_error(int err);

}  // namespace util
