// Errors are values. An Error is empty (no error) or a text plus an optional cause; wrapping keeps
// the cause so fixed errors can be recognised by identity through any number of wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ovelis::base {

class Error {
 public:
  Error() = default;

  // A new distinct error; two calls with the same text are different errors for Is.
  static Error New(std::string text);
  // "context: cause", keeping cause reachable for Is. An empty cause gives an empty error.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error with a fixed text whose cause is `cause` (for texts where the cause is not at the end).
  static Error WithCause(std::string text, const Error& cause);
  // The text of an OS error number (errno; GetLastError on Windows), lower-cased the way error
  // texts are written ("permission denied").
  static Error FromErrno(int err);
  static Error FromCode(const std::error_code& ec);
  // "op path: errno text", the usual shape of a file-system failure.
  static Error Path(std::string_view op, std::string_view path, int err);
  static Error Path(std::string_view op, std::string_view path, const std::error_code& ec);

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }
  const std::string& Text() const;
  // True when this error or any error it wraps is `target` (identity, not text).
  bool Is(const Error& target) const;
  Error Cause() const;
  // The OS error number carried by this error or a cause, 0 when none. Its values differ between
  // systems: compare conditions with Is(std::errc) instead.
  int Errno() const;
  // The code carried by this error or a cause; empty when none.
  std::error_code Code() const;
  // Whether that code is the portable condition (std::errc::no_such_file_or_directory...).
  bool Is(std::errc cond) const;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::error_code code;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error; `value` is meaningful only when `err` is empty.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit by design
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool Ok() const { return !err; }
};

// Cancellation errors a stop signal reports.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace ovelis::base
