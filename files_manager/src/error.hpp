// Errors as values: the failure codes that become the exit status, the error value (an ordered
// chain of messages, outermost first) and the Result type every fallible operation returns.
//
// No exception crosses a module boundary. A failure is built where it happens, given context
// where a caller adds a message, and moved up unchanged to the run driver, which prints it once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace fileherd {

// The values are the exit statuses the launcher receives; never renumber them.
enum class ErrorCode : std::uint8_t {
  ParsingArguments = 10,
  LocalManifestReadCheckIfFileExists = 20,
  LocalManifestRead = 21,
  LocalManifestWriteToJSON = 22,
  LocalManifestWrite = 23,
  RemoteManifestFetch = 30,
  RemoteManifestParseToJSON = 31,
  DiskNotEnoughSpace = 40,
  FileInstallDownload = 50,
  FileInstallUnzip = 51,
  FileInstallMove = 52,
  FileInstallCrc = 53,
  FilePatchExists = 60,
  FilePatchExecute = 61,
  FilePatchCrc = 62,
  FilePatchCrcMissing = 63,
  FilePatchMove = 64,
  FilePatch = 65,
  VerifyFoundFilesToDownload = 70,
  TaskRunner = 100,
};

// The enumerator's name, e.g. "FilePatchCrc".
std::string_view error_code_name(ErrorCode code);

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

  // The message, then "\n\nCaused by:" and the causes, one line each: indented by four spaces
  // when there is one cause, numbered (right-aligned in five columns, then ": ") when there are
  // several. Continuation lines of a multi-line message keep the alignment of its first line.
  std::string long_form() const;

 private:
  std::vector<std::string> chain_;  // never empty
  int os_error_ = 0;
};

struct ErrorWithCode {
  ErrorCode code;
  Error error;

  // Writes "ErrorCode: <name>. Error: <long form>\n" to standard error in one write.
  void print() const;
  // "ErrorWithCode { code: <name>, error: <long form> }", as log lines show it.
  std::string debug() const;
};

// A value or an error. `E` is ErrorWithCode by default; the ZIP, download and patch layers use
// Error and let their caller add the code.
template <class T, class E = ErrorWithCode>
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

template <class E = ErrorWithCode>
using Status = Result<Ok, E>;

inline ErrorWithCode with_code(ErrorCode code, Error error) {
  return ErrorWithCode{code, std::move(error)};
}

}  // namespace fileherd
