// Errors as values, below every layer: an error is an ordered chain of messages (outermost
// first), and Result holds either a value or an error.
//
// No exception crosses a module boundary. A failure is built where it happens, given context
// where a caller says what it was doing, and moved up unchanged. Nothing here knows the program's
// exit codes: the logic attaches those where it decides what a failure means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace fileherd::platform {

// An ordered chain of messages, outermost first. Cheap to move; copyable.
class Error {
 public:
  explicit Error(std::string message);

  // An error from the system: its description (strerror text) is the message, and the number
  // stays available as os_error() through any context added later.
  static Error from_errno(int errnum);
  static Error from_error_code(const std::error_code& ec);

  // `message` over `cause`: the new outermost message, followed by the cause's chain.
  static Error with_context(std::string message, Error cause);
  // The same, as a member: this error becomes the cause of `message`.
  [[nodiscard]] Error context(std::string message) &&;
  [[nodiscard]] Error context(std::string message) const&;

  // The outermost message alone (the display form).
  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // The errno value of the system error at the root of the chain; 0 when it did not come from
  // the system.
  int os_error() const { return os_error_; }

  // A fact about where the failure happened (the address fetched, the file written, the bytes
  // needed), for programs that want more than the words: a key in lower camel case with a text
  // or a number. Kept through any context added later; the first fact given under a key stays,
  // as the innermost layer knows it best.
  struct Detail {
    std::string key;
    std::string text;
    std::optional<std::uint64_t> number;  // set for a number, and then `text` is empty
  };
  [[nodiscard]] Error detail(std::string key, std::string text) &&;
  [[nodiscard]] Error detail(std::string key, std::uint64_t number) &&;
  const std::vector<Detail>& details() const { return details_; }

  // The message, then "\n\nCaused by:" and the causes, one line each: indented by four spaces
  // when there is one cause, numbered (right-aligned in five columns, then ": ") when there are
  // several. Continuation lines of a multi-line message keep the alignment of its first line.
  std::string long_form() const;

 private:
  std::vector<std::string> chain_;  // never empty
  int os_error_ = 0;
  std::vector<Detail> details_;
};

// A value or an error. `E` is Error by default; the program's logic uses its own error type
// with an exit code (see client/error.hpp) and gives that instead.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {};

template <class E = Error>
using Status = Result<Ok, E>;

}  // namespace fileherd::platform
