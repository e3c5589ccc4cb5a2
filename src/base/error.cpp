/*
 * Each Error points to an immutable node held by shared_ptr, so copying or wrapping an error
 * shares nodes rather than copying them. New starts a chain of nodes, and Wrap and WithCause put a
 * new node in front of the cause's node. FromErrno, and FromCode for system or generic codes, also
 * store a std::error_code. Is and Code walk that chain from the outermost node inward.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

#include "platform/errors.h"

namespace ovelis::base {

// Is compares node identity, so callers must return or wrap these objects; a fresh Error with the
// same text does not match.
const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}}));
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  if (!cause) return {};
  std::string text(context);
  text += ": ";
  text += cause.Text();
  // The cause's full text is already in the new text, so wrapping twice gives "a: b: cause"; the
  // node is shared, not copied.
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}}));
}

Error Error::WithCause(std::string text, const Error& cause) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}}));
}

Error Error::FromErrno(int err) {
  std::string text = platform::SystemErrorText(err);
  // Only the first letter is lowered, and not when the second is also upper case: "Permission
  // denied" becomes "permission denied", a text opening with two capitals is kept.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {err, std::system_category()}}));
}

Error Error::FromCode(const std::error_code& ec) {
  if (!ec) return {};
  if (ec.category() == std::system_category()) return FromErrno(ec.value());
#ifdef _WIN32
  // Windows' system codes are not errno values: a generic code keeps the C library's text.
  if (ec.category() == std::generic_category()) {
    std::string text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, ec}));
  }
#else
  // Outside Windows a generic code's value is an errno value, so the same text and code path
  // applies.
  if (ec.category() == std::generic_category()) return FromErrno(ec.value());
#endif
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  // Codes of other categories keep only their text, so Code() and Is(std::errc) see nothing on
  // them.
  return New(std::move(text));
}

Error Error::Path(std::string_view op, std::string_view path, int err) {
  std::string ctx(op);
  ctx += ' ';
  ctx += path;
  return Wrap(ctx, FromErrno(err));
}

Error Error::Path(std::string_view op, std::string_view path, const std::error_code& ec) {
  std::string ctx(op);
  ctx += ' ';
  ctx += path;
  return Wrap(ctx, FromCode(ec));
}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

int Error::Errno() const { return Code().value(); }

std::error_code Error::Code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // The code nearest the outside wins when several nodes carry one.
    if (n->code) return n->code;
  }
  return {};
}

bool Error::Is(std::errc cond) const {
  std::error_code ec = Code();
  return ec && platform::IsCondition(ec, cond);
}

}  // namespace ovelis::base
