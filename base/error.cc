/*
 * Builds errors as chains of immutable shared nodes: the original message sits at the inner end,
 * and each annotation is a new node whose cause points inward. Reading the text, matching a
 * sentinel and finding the errno all walk that chain, so annotating never changes or copies the
 * nodes below.
 */
#include "base/error.h"

#include <cstdarg>
#include <cstring>

#include "base/strings.h"

namespace base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, 0}));
}

Error Error::Annotate(const Error& cause, std::string annotation) {
  if (!cause) return Error();
  return Error(std::make_shared<const Node>(Node{std::move(annotation), cause.node_, 0}));
}

std::string Error::text() const {
  if (!node_) return std::string();
  std::string out;
  const Node* n = node_.get();
  while (n->cause) {
    out += n->message;
    // Looks one node ahead: only the step directly before the innermost message is followed by ":
    // ".
    out += n->cause->cause ? ", " : ": ";
    n = n->cause.get();
  }
  out += n->message;
  return out;
}

Error Error::Kind(const Error& sentinel, std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, 0, sentinel.node_}));
}

bool Error::Is(const Error& sentinel) const {
  // An empty sentinel matches success alone. Without this line its null node would equal the null
  // kind of ordinary failures.
  if (!sentinel.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    if (n == sentinel.node_.get() || n->kind == sentinel.node_) return true;
  }
  return false;
}

Error Error::Cause() const {
  if (!node_) return Error();
  std::shared_ptr<const Node> n = node_;
  while (n->cause) n = n->cause;
  return Error(n);
}

Error Errorf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = VSprintf(format, ap);
  va_end(ap);
  return Error::New(std::move(s));
}

Error PosixError(const std::string& context, const std::string& path, int errnum) {
  std::string msg = context;
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(errnum);
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(msg), nullptr, errnum}));
}

int ErrnoOf(const Error& err) {
  if (!err) return 0;
  // Annotations carry errnum 0, so only the innermost node can answer.
  const Error::Node* n = err.node_.get();
  while (n->cause) n = n->cause.get();
  return n->errnum;
}

}  // namespace base
