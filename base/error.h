// Error values.
//
// An Error is empty on success. A failure carries a message and, when it was
// annotated on its way up, the chain of step names that led to it. Shared
// sentinel errors (ErrAlreadyPresent and friends) are single objects; callers
// compare against them by identity with Is(), never by text.
//
// Text of an annotated error: the annotations, outermost first, joined with
// ", ", then ": " and the innermost message:
//   Annotate(Annotate(read_err, "load old tree"), "loadTree()").text()
//     == "loadTree(), load old tree: " + read_err.text()
//
// Errors are immutable and cheap to copy (one shared pointer); they may be
// passed between threads freely.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A fresh failure with the given message. Two calls with the same text give
  // two distinct errors.
  static Error New(std::string message);

  // A fresh failure with the given message that is also of the kind
  // `sentinel`: Is(sentinel) holds for it (and for what annotates it) while
  // its text is its own. For families of failures that callers tell apart
  // but that each say something different.
  static Error Kind(const Error& sentinel, std::string message);

  // Wraps `cause` with the step name `annotation`. Annotating success gives
  // success.
  static Error Annotate(const Error& cause, std::string annotation);

  // True for a failure.
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full text as described above; empty for success.
  std::string text() const;

  // True when this error is `sentinel` or was made by annotating it (at any
  // depth). Identity, not text, decides.
  bool Is(const Error& sentinel) const;

  // The innermost error of an annotation chain (itself when not annotated).
  Error Cause() const;

  // Identity comparison of the outermost object.
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;  // the message, or the annotation when cause is set
    std::shared_ptr<const Node> cause;
    int errnum = 0;  // errno of a system-call failure (PosixError), else 0
    std::shared_ptr<const Node> kind;  // the sentinel of a Kind error
  };
  friend Error PosixError(const std::string&, const std::string&, int);
  friend int ErrnoOf(const Error&);
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

  std::shared_ptr<const Node> node_;
};

// printf-style constructor for a fresh error.
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Shorthand for Error::Annotate.
inline Error Annotate(const Error& cause, std::string annotation) {
  return Error::Annotate(cause, std::move(annotation));
}

// The error for a failed system call on `path`: "<context> <path>: <strerror>"
// when path is non-empty, "<context>: <strerror>" otherwise. The errno value
// is kept so that callers may ask ErrnoOf().
Error PosixError(const std::string& context, const std::string& path, int errnum);

// The errno of an error made by PosixError (looking through annotations), or 0.
int ErrnoOf(const Error& err);

// Value or error. A Result holding an error has no value.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)), has_value_(true) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}                      // NOLINT: implicit by design

  bool ok() const { return has_value_; }
  const Error& error() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }
  T&& operator*() && { return std::move(value_); }

 private:
  T value_{};
  Error err_;
  bool has_value_ = false;
};

}  // namespace base

#define PELMAR_CONCAT_INNER(a, b) a##b
#define PELMAR_CONCAT(a, b) PELMAR_CONCAT_INNER(a, b)

// Returns the error of an Error-valued expression from the enclosing function.
#define TRY(expr)                             \
  do {                                        \
    if (::base::Error pelmar_err_ = (expr)) { \
      return pelmar_err_;                     \
    }                                         \
  } while (0)

// Evaluates a Result-valued expression; returns its error from the enclosing
// function, or moves its value into `lhs` (a declaration or an lvalue).
#define ASSIGN_OR_RETURN(lhs, expr) \
  ASSIGN_OR_RETURN_IMPL(PELMAR_CONCAT(pelmar_result_, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                          \
  if (!tmp.ok()) return tmp.error();          \
  lhs = std::move(tmp).value()
